// SPDX-License-Identifier: BSD-2-Clause
// Stream reception: the TCP listener and its connections, each framed into
// messages that are stored as datagrams of the same bytes from the same
// address would be. Nothing TCP delivered is dropped by the daemon: a
// connection whose file the open gate refuses waits, unread.
#pragma once

#include <cstdint>

// Listens on Settings.tcpport (the UDP socket's family rules) and adds the
// listener and the connections to the receive loop. Fatal when it cannot.
void Stream_OpenTcp();

// Connections open now.
uint32_t Stream_Connections();
