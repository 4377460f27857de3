// SPDX-License-Identifier: BSD-2-Clause
// TCP load generator: C connections, connection k from its own loopback
// address (127.100.0.1, 127.100.0.2, ... 254 a third octet, see Addr), each
// sending N fixed-size messages as fast as the receiver takes
// them, octet-counted or LF-framed. Each connection ends well: FIN, then it
// reads until the receiver closes (or the time limit), so no reset throws
// away what the receiver has not read yet.
//
// Message q of connection k (exactly --size bytes, printable ASCII):
//   "t%05u %010u " then filler 'a'..'z' repeated
//
//   tcpload --port P [--dst 127.0.0.1] --conns C --count N [--size 200]
//           [--framing octet|lf] [--seconds 600]
// Output: one line, key=value:
//   tcpload sent=TOTAL conns=C closed=K errors=E seconds=T
// where sent counts the messages of the connections that sent them all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int MAX_SIZE = 4096;
constexpr int MIN_SIZE = 18;
constexpr size_t BUF = 16384;

struct Options {
    int port = 0;
    const char* dst = "127.0.0.1";
    int conns = 1;
    long count = 1000;
    int size = 200;
    bool octet = true;
    double seconds = 600;
};

struct Conn {
    int fd = -1;
    long next = 0;      // next message to put in the buffer
    size_t fill = 0;    // bytes in buf
    size_t sent = 0;    // of them, written
    bool finished = false;  // FIN sent
    bool closed = false;
    char buf[BUF];
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 127.100.0.1 and on: clear of the daemon's own tests and of the UDP loads.
in_addr_t Addr(int k) { return htonl((127u << 24) | ((100u + static_cast<unsigned>(k) / 65024) << 16) |
                                     ((static_cast<unsigned>(k) % 65024 / 254) << 8) |
                                     (static_cast<unsigned>(k) % 254 + 1)); }

size_t PutMessage(char* p, const Options& o, int k, long q) {
    size_t n = 0;
    if (o.octet) n = static_cast<size_t>(snprintf(p, 16, "%d ", o.size));
    int head = snprintf(p + n, 32, "t%05u %010lu ", static_cast<unsigned>(k), static_cast<unsigned long>(q));
    for (int i = head; i < o.size; i++) p[n + static_cast<size_t>(i)] = static_cast<char>('a' + (i - head) % 26);
    n += static_cast<size_t>(o.size);
    if (!o.octet) p[n++] = '\n';
    return n;
}

void Refill(Conn* c, const Options& o, int k) {
    c->fill = c->sent = 0;
    size_t room = static_cast<size_t>(o.size) + 16;
    while (c->next < o.count && c->fill + room <= BUF) c->fill += PutMessage(c->buf + c->fill, o, k, c->next++);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* a = argv[i];
        const char* v = argv[i + 1];
        if (!strcmp(a, "--port")) o.port = atoi(v);
        else if (!strcmp(a, "--dst")) o.dst = v;
        else if (!strcmp(a, "--conns")) o.conns = atoi(v);
        else if (!strcmp(a, "--count")) o.count = atol(v);
        else if (!strcmp(a, "--size")) o.size = atoi(v);
        else if (!strcmp(a, "--framing")) o.octet = strcmp(v, "lf") != 0;
        else if (!strcmp(a, "--seconds")) o.seconds = atof(v);
        else {
            fprintf(stderr, "tcpload: unknown option %s\n", a);
            return 2;
        }
    }
    if (o.port <= 0 || o.conns <= 0 || o.size < MIN_SIZE || o.size > MAX_SIZE) {
        fprintf(stderr, "tcpload: needs --port, --conns >= 1, --size %d..%d\n", MIN_SIZE, MAX_SIZE);
        return 2;
    }
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::vector<Conn> conns(static_cast<size_t>(o.conns));
    int ep = epoll_create1(0);
    struct sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.dst, &dst.sin_addr);
    long errors = 0;
    for (int k = 0; k < o.conns; k++) {
        Conn& c = conns[static_cast<size_t>(k)];
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = Addr(k);
        if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
            perror("tcpload: connect");
            return 1;
        }
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        struct epoll_event ev = {};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(k);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    double start = Now();
    int closed = 0;
    long sent = 0;
    std::vector<struct epoll_event> evs(256);
    while (closed < o.conns && Now() - start < o.seconds) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
        for (int i = 0; i < n; i++) {
            int k = static_cast<int>(evs[static_cast<size_t>(i)].data.u32);
            Conn& c = conns[static_cast<size_t>(k)];
            if (c.closed) continue;
            if (!c.finished && (evs[static_cast<size_t>(i)].events & EPOLLOUT)) {
                for (;;) {
                    if (c.sent == c.fill) Refill(&c, o, k);
                    if (c.fill == 0) {
                        shutdown(c.fd, SHUT_WR);
                        c.finished = true;
                        struct epoll_event ev = {};
                        ev.events = EPOLLIN;
                        ev.data.u32 = static_cast<uint32_t>(k);
                        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                        break;
                    }
                    ssize_t w = write(c.fd, c.buf + c.sent, c.fill - c.sent);
                    if (w < 0) {
                        if (errno != EAGAIN) {
                            errors++;
                            c.closed = true;
                            closed++;
                            close(c.fd);
                        }
                        break;
                    }
                    c.sent += static_cast<size_t>(w);
                }
            }
            if (!c.closed && (evs[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                char sink[4096];
                ssize_t r = read(c.fd, sink, sizeof sink);
                if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    if (r < 0 || !c.finished) errors++;
                    c.closed = true;
                    closed++;
                    close(c.fd);
                }
            }
        }
    }
    for (const Conn& c : conns) sent += c.finished ? c.next : 0;
    printf("tcpload sent=%ld conns=%d closed=%d errors=%ld seconds=%.3f\n", sent, o.conns, closed, errors,
           Now() - start);
    return closed == o.conns && errors == 0 ? 0 : 1;
}
