// SPDX-License-Identifier: BSD-2-Clause
#include "recv/sock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/file_io.h"
#include "common/settings.h"
#include "log/log.h"

namespace {

bool warned;  // the fall-back to IPv4 was logged

// The errors that say the system has no IPv6, rather than that the port or
// the process is at fault.
bool NoIpv6(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT; }

// The dual-stack socket, or -1 with errno set when the system has no IPv6.
int OpenIpv6(int type, int port, void (*prepare)(int)) {
    int sock = socket(AF_INET6, type, 0);
    if (sock < 0) {
        if (NoIpv6(errno)) return -1;
        FatalErrno("socket");
    }
    // Whatever net.ipv6.bindv6only says: IPv4 peers come in on this socket too.
    int off = 0;
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        File_CloseKeepErrno(sock);
        return -1;
    }
    if (prepare != nullptr) prepare(sock);
    struct sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (!NoIpv6(errno)) FatalErrno("bind");
        File_CloseKeepErrno(sock);
        return -1;
    }
    return sock;
}

int OpenIpv4(int type, int port, void (*prepare)(int)) {
    int sock = socket(AF_INET, type, 0);
    if (sock < 0) FatalErrno("socket");
    if (prepare != nullptr) prepare(sock);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) FatalErrno("bind");
    return sock;
}

}  // namespace

int Sock_Bind(int type, int port, void (*prepare)(int sock)) {
    int sock = -1;
    if (!Settings.ipv4only) {
        sock = OpenIpv6(type, port, prepare);
        if (sock < 0 && !warned) {
            Log_Msg(LOGLEVEL_CONSOLE, "warning: IPv6 is not available (%s): receiving IPv4 only", strerror(errno));
            warned = true;
        }
    }
    if (sock < 0) sock = OpenIpv4(type, port, prepare);
    return sock;
}
