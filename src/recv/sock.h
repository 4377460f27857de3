// SPDX-License-Identifier: BSD-2-Clause
// The daemon's listening sockets, dual stack unless told otherwise.
#pragma once

// Makes a socket of type (SOCK_DGRAM, SOCK_STREAM, with its flags) and binds
// it on every local address at port: one IPv6 socket that also takes IPv4
// (as IPv4-mapped peers), or with --ipv4only, or where the system has no
// IPv6, an IPv4 socket; the first fall-back is logged. prepare, when set,
// sets the socket's options before the bind. Fatal when no socket can be bound.
int Sock_Bind(int type, int port, void (*prepare)(int sock));
