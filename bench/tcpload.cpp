// SPDX-License-Identifier: BSD-2-Clause
// TCP and TLS load generator: C connections, connection k from its own
// loopback address (127.100.0.1, 127.100.0.2, ... 254 a third octet, see
// Addr), each sending N fixed-size messages as fast as the receiver takes
// them, octet-counted or LF-framed, over TCP or over TLS 1.3 (--tls 1, the
// server not verified: the load measures the receiver). Each connection
// ends well: a close_notify over TLS, FIN, then it reads until the receiver
// closes (or the time limit), so no reset throws away what the receiver has
// not read yet.
//
// --handshakes H: each of the C clients connects, takes a full handshake,
// sends one message and ends well, over and over, until H connections have
// ended; the output's rate is then handshakes a second.
//
// Message q of connection k (exactly --size bytes, printable ASCII):
//   "t%05u %010u " then filler 'a'..'z' repeated
//
//   tcpload --port P [--dst 127.0.0.1] --conns C --count N [--size 200]
//           [--framing octet|lf] [--tls 0|1] [--handshakes H] [--seconds 600]
// Output: one line, key=value:
//   tcpload sent=TOTAL conns=C closed=K errors=E seconds=T rate=R
// where sent counts the messages of the connections that sent them all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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
    bool tls = false;
    long handshakes = 0;
    double seconds = 600;
};

enum State { HANDSHAKE, SENDING, FINISHING, DONE };

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    State state = DONE;
    long next = 0;      // next message to put in the buffer
    size_t fill = 0;    // bytes in buf
    size_t sent = 0;    // of them, written
    char buf[BUF];
};

struct Run {
    Options o;
    SSL_CTX* ctx = nullptr;
    int ep = -1;
    struct sockaddr_in dst = {};
    long started = 0;   // connections begun
    long ended = 0;     // ended well
    long errors = 0;
    long sent = 0;      // messages of connections that ended well
};

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 127.100.0.1 and on: clear of the daemon's own tests and of the UDP loads.
in_addr_t Addr(int k) {
    return htonl((127u << 24) | ((100u + static_cast<unsigned>(k) / 65024) << 16) |
                 ((static_cast<unsigned>(k) % 65024 / 254) << 8) | (static_cast<unsigned>(k) % 254 + 1));
}

size_t PutMessage(char* p, const Options& o, int k, long q) {
    size_t n = 0;
    if (o.octet) n = static_cast<size_t>(snprintf(p, 16, "%d ", o.size));
    int head = snprintf(p + n, 32, "t%05u %010lu ", static_cast<unsigned>(k), static_cast<unsigned long>(q));
    for (int i = head; i < o.size; i++) p[n + static_cast<size_t>(i)] = static_cast<char>('a' + (i - head) % 26);
    n += static_cast<size_t>(o.size);
    if (!o.octet) p[n++] = '\n';
    return n;
}

void Refill(Conn* c, const Options& o, int k, long count) {
    c->fill = c->sent = 0;
    size_t room = static_cast<size_t>(o.size) + 16;
    while (c->next < count && c->fill + room <= BUF) c->fill += PutMessage(c->buf + c->fill, o, k, c->next++);
}

void Events(Run* r, Conn* c, int k, uint32_t events, int op = EPOLL_CTL_MOD) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(k);
    epoll_ctl(r->ep, op, c->fd, &ev);
}

void End(Run* r, Conn* c, bool well) {
    if (c->ssl != nullptr) SSL_free(c->ssl);
    c->ssl = nullptr;
    close(c->fd);
    c->fd = -1;
    c->state = DONE;
    if (well) {
        r->ended++;
        r->sent += c->next;
    } else {
        r->errors++;
    }
}

bool Start(Run* r, Conn* c, int k) {
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = {};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = Addr(k);
    if (c->fd < 0 || bind(c->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(c->fd, reinterpret_cast<sockaddr*>(&r->dst), sizeof r->dst) != 0) {
        perror("tcpload: connect");
        return false;
    }
    fcntl(c->fd, F_SETFL, O_NONBLOCK);
    c->next = 0;
    c->fill = c->sent = 0;
    c->state = SENDING;
    if (r->o.tls) {
        c->ssl = SSL_new(r->ctx);
        SSL_set_fd(c->ssl, c->fd);
        SSL_set_connect_state(c->ssl);
        c->state = HANDSHAKE;
    }
    r->started++;
    Events(r, c, k, EPOLLIN | EPOLLOUT, EPOLL_CTL_ADD);
    return true;
}

// close_notify, FIN, then the receiver's end is awaited.
void Finish(Run* r, Conn* c, int k) {
    if (c->ssl != nullptr) SSL_shutdown(c->ssl);
    shutdown(c->fd, SHUT_WR);
    c->state = FINISHING;
    Events(r, c, k, EPOLLIN);
}

// What the library asks for next, or false for an error.
bool Want(Run* r, Conn* c, int k, int ret) {
    int e = SSL_get_error(c->ssl, ret);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        Events(r, c, k, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return true;
    }
    ERR_print_errors_fp(stderr);
    return false;
}

void Step(Run* r, Conn* c, int k) {
    long count = r->o.handshakes > 0 ? 1 : r->o.count;
    if (c->state == HANDSHAKE) {
        int ret = SSL_do_handshake(c->ssl);
        if (ret != 1) {
            if (!Want(r, c, k, ret)) End(r, c, false);
            return;
        }
        c->state = SENDING;
        Events(r, c, k, EPOLLOUT);
    }
    while (c->state == SENDING) {
        if (c->sent == c->fill) Refill(c, r->o, k, count);
        if (c->fill == 0) {
            Finish(r, c, k);
            return;
        }
        size_t w = 0;
        if (c->ssl != nullptr) {
            int ret = SSL_write_ex(c->ssl, c->buf + c->sent, c->fill - c->sent, &w);
            if (ret != 1) {
                if (!Want(r, c, k, ret)) End(r, c, false);
                return;
            }
        } else {
            ssize_t n = write(c->fd, c->buf + c->sent, c->fill - c->sent);
            if (n < 0) {
                if (errno != EAGAIN) End(r, c, false);
                return;
            }
            w = static_cast<size_t>(n);
        }
        c->sent += w;
    }
    if (c->state == FINISHING) {
        char sink[4096];
        for (;;) {
            ssize_t n = read(c->fd, sink, sizeof sink);
            if (n > 0) continue;
            if (n < 0 && errno == EAGAIN) return;
            End(r, c, n == 0);
            break;
        }
        // Another round of the same client, until the handshakes asked for have begun.
        if (r->o.handshakes > 0 && r->started < r->o.handshakes && !Start(r, c, k)) r->errors++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    Options& o = run.o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* a = argv[i];
        const char* v = argv[i + 1];
        if (!strcmp(a, "--port")) o.port = atoi(v);
        else if (!strcmp(a, "--dst")) o.dst = v;
        else if (!strcmp(a, "--conns")) o.conns = atoi(v);
        else if (!strcmp(a, "--count")) o.count = atol(v);
        else if (!strcmp(a, "--size")) o.size = atoi(v);
        else if (!strcmp(a, "--framing")) o.octet = strcmp(v, "lf") != 0;
        else if (!strcmp(a, "--tls")) o.tls = atoi(v) != 0;
        else if (!strcmp(a, "--handshakes")) o.handshakes = atol(v);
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
    if (o.handshakes > 0) o.tls = true;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (o.tls) {
        run.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(run.ctx, TLS1_3_VERSION);
        SSL_CTX_set_mode(run.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_verify(run.ctx, SSL_VERIFY_NONE, nullptr);
    }

    std::vector<Conn> conns(static_cast<size_t>(o.conns));
    run.ep = epoll_create1(0);
    run.dst.sin_family = AF_INET;
    run.dst.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.dst, &run.dst.sin_addr);
    for (int k = 0; k < o.conns; k++)
        if (!Start(&run, &conns[static_cast<size_t>(k)], k)) return 1;
    double start = Now();
    std::vector<struct epoll_event> evs(256);
    auto live = [&] {
        for (const Conn& c : conns)
            if (c.state != DONE) return true;
        return false;
    };
    while (live() && Now() - start < o.seconds) {
        int n = epoll_wait(run.ep, evs.data(), static_cast<int>(evs.size()), 100);
        for (int i = 0; i < n; i++) {
            int k = static_cast<int>(evs[static_cast<size_t>(i)].data.u32);
            Conn& c = conns[static_cast<size_t>(k)];
            if (c.state != DONE) Step(&run, &c, k);
        }
    }
    double seconds = Now() - start;
    bool complete = !live() && run.errors == 0;
    double rate = (o.handshakes > 0 ? static_cast<double>(run.ended) : static_cast<double>(run.sent)) / seconds;
    printf("tcpload sent=%ld conns=%d closed=%ld errors=%ld seconds=%.3f rate=%.0f\n", run.sent, o.conns, run.ended,
           run.errors, seconds, rate);
    return complete ? 0 : 1;
}
