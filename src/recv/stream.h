// SPDX-License-Identifier: BSD-2-Clause
// Stream reception: the TCP and TLS listeners and their connections, each framed into
// messages that are stored as datagrams of the same bytes from the same
// address would be. Nothing TCP delivered is dropped by the daemon: a
// connection whose file the open gate refuses waits, unread.
#pragma once

#include <cstdint>

// Listens on Settings.tcpport and Settings.tlsport, those that are set (the
// UDP socket's family rules), loading the TLS files first, and adds the
// listeners and the connections to the receive loop. Fatal when it cannot.
void Stream_Open();

// Connections open now over TLS, or over plain TCP.
uint32_t Stream_Connections(bool tls);
