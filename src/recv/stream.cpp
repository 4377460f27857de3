// SPDX-License-Identifier: BSD-2-Clause
#include "recv/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "common/counters.h"
#include "common/fd_reserve.h"
#include "common/settings.h"
#include "dest/dest_dirs.h"
#include "log/log.h"
#include "recv/frame.h"
#include "recv/recv_loop.h"
#include "recv/sock.h"
#include "recv/tls.h"

namespace {

// Bytes read from one connection per turn of the loop, so that one fast
// sender cannot hold up the others.
constexpr size_t READ_MAX = 65536;

// Connections read per turn; the rest are read in the turns after, and the
// UDP socket is served between.
constexpr int READS_PER_TURN = 32;

// Connections taken from the listen queue per turn.
constexpr int ACCEPTS_PER_TURN = 64;

// A dead peer's connection ends after about 120 + 6 x 20 seconds.
constexpr int KEEPALIVE_IDLE_SEC = 120;
constexpr int KEEPALIVE_INTERVAL_SEC = 20;
constexpr int KEEPALIVE_PROBES = 6;

// A TLS handshake not finished in this time is closed.
constexpr int64_t HANDSHAKE_SEC = 10;

// Addresses whose handshakes failed that a period reports one by one.
constexpr int HANDSHAKE_REPORT_ENTRIES = 10;

enum Kind { KIND_TCP, KIND_TLS, KINDS };

struct HandshakeReport {
    Addr addr;
    uint64_t count;
    TlsFailure last;
};

// A transport's listener, its counts and names.
struct Listener {
    RecvSource source;
    Kind kind;
    const char* name;   // in the trace
    StreamTotals* totals;
    uint32_t open;                // its connections open now
    bool resting;                 // out of descriptors: no accept until the next second
    int64_t warnedSec;            // the second of the last accept warning
    std::array<HandshakeReport, HANDSHAKE_REPORT_ENTRIES> failed;  // in order of first failure
    int nfailed;
    uint64_t failedOthers;        // failures of addresses that found the table full
};

struct Conn {
    int fd;
    Addr peer;
    uint16_t port;
    bool waiting;       // refused by the open gate, out of the set until a second admits it
    bool handshaking;   // TLS before its handshake ended
    uint32_t events;    // what the set waits for on fd
    int64_t since;      // the second its handshake began
    Listener* from;
    SSL* ssl;           // null for TCP
    int32_t index;      // in Conns.open
    Conn* waitNext;     // the waiting list, in the order they began to wait
    Conn* sameNext;     // connections whose address shares the bucket
    Conn** sameLink;    // what points at this one in its bucket
    Frame frame;
};

struct ConnsRecord {
    int setfd = -1;              // the epoll set of the connections
    Conn** open = nullptr;       // maxconns slots, the first count used
    uint32_t count = 0;
    uint32_t handshakes = 0;     // of them, TLS ones in their handshake
    Conn** buckets = nullptr;    // connections by address, for --maxperaddr
    int bucketShift = 32;        // 32 less the bits of the bucket index
    Conn* waitHead = nullptr;
    Conn** waitTail = &waitHead;
    Conn* spare = nullptr;       // records of closed connections, for the next ones
    bool stopping = false;       // a stop is draining: nothing waits for the gate
};

ConnsRecord Conns;
Listener Listeners[KINDS];
RecvSource ConnSet;

// The read of every connection lands here; one byte more for the framer.
std::array<char, READ_MAX + 1> ReadBuf;

const char* Text(const Addr& a, char* buf) {
    Addr_Format(a, buf, ADDR_TEXT_SIZE);
    return buf;
}

void Trace(const Listener* l, const char* what, const Addr& peer, uint16_t port, const char* reason) {
    if (!Settings.verbose) return;
    char text[ADDR_TEXT_SIZE];
    if (reason == nullptr)
        printf("%s %s %s port %u\n", l->name, what, Text(peer, text), static_cast<unsigned>(port));
    else
        printf("%s %s %s port %u (%s)\n", l->name, what, Text(peer, text), static_cast<unsigned>(port), reason);
}

// 2^32 divided by the golden ratio spreads neighbouring addresses over the top bits.
constexpr uint32_t FIBONACCI_32 = 0x9E3779B9u;

Conn*& Bucket(const Addr& a) { return Conns.buckets[(Addr_Hash(a) * FIBONACCI_32) >> Conns.bucketShift]; }

uint32_t FromSameAddress(const Addr& a) {
    uint32_t n = 0;
    for (Conn* c = Bucket(a); c != nullptr; c = c->sameNext) n += c->peer == a;
    return n;
}

void Deliver(void* ctx, char* msg, size_t len, unsigned flags) {
    auto* c = static_cast<Conn*>(ctx);
    StreamTotals& t = *c->from->totals;
    if (flags & FRAME_INCOMPLETE) t.incomplete++;
    if (len == 0) return;
    if (flags & FRAME_CUT) t.messages.cut++;
    Recv_StreamMessage(c->peer, msg, len, t.messages);
}

void Unwait(Conn* c) {
    for (Conn** link = &Conns.waitHead; *link != nullptr; link = &(*link)->waitNext) {
        if (*link == c) {
            *link = c->waitNext;
            if (Conns.waitTail == &c->waitNext) Conns.waitTail = link;
            break;
        }
    }
    c->waiting = false;
    c->waitNext = nullptr;
}

// The partial last message is stored as it came; the connection's
// descriptor, slot and bucket entry are given back.
void Close(Conn* c, const char* reason) {
    Frame_End(&c->frame, Deliver, c);
    Trace(c->from, "CLOSE", c->peer, c->port, reason);
    if (c->waiting) Unwait(c);
    if (c->handshaking) Conns.handshakes--;
    if (c->ssl != nullptr) Tls_Free(c->ssl);
    close(c->fd);
    c->from->open--;
    *c->sameLink = c->sameNext;
    if (c->sameNext != nullptr) c->sameNext->sameLink = c->sameLink;
    Conn* last = Conns.open[--Conns.count];
    Conns.open[c->index] = last;
    last->index = c->index;
    c->waitNext = Conns.spare;
    Conns.spare = c;
}

void Watch(Conn* c, int op, uint32_t events) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = c;
    if (epoll_ctl(Conns.setfd, op, c->fd, &ev) != 0) FatalErrno("epoll_ctl");
    c->events = events;
}

// What the socket must become for the library's next step.
void WaitFor(Conn* c, TlsStep step) {
    uint32_t want = step == TLS_STEP_WANT_WRITE ? EPOLLOUT : EPOLLIN;
    if (want != c->events) Watch(c, EPOLL_CTL_MOD, want);
}

// Out of the set, so a connection full of unread bytes does not wake the
// loop on every turn while it waits.
void Wait(Conn* c) {
    epoll_ctl(Conns.setfd, EPOLL_CTL_DEL, c->fd, nullptr);
    c->waiting = true;
    c->waitNext = nullptr;
    *Conns.waitTail = c;
    Conns.waitTail = &c->waitNext;
}

// Counted by reason, and by address for the period's report.
void HandshakeFailed(Conn* c, TlsFailure why) {
    Listener* l = c->from;
    l->totals->handshakeFailed++;
    l->totals->handshakeFailures[why]++;
    int i = 0;
    while (i < l->nfailed && !(l->failed[i].addr == c->peer)) i++;
    if (i < l->nfailed) {
        l->failed[i].count++;
        l->failed[i].last = why;
    } else if (l->nfailed < HANDSHAKE_REPORT_ENTRIES) {
        l->failed[l->nfailed++] = {c->peer, 1, why};
    } else {
        l->failedOthers++;
    }
    Close(c, TLS_FAILURE_TEXT[why]);
}

bool Read(Conn* c);

bool Handshake(Conn* c) {
    TlsFailure why = TLS_PROTOCOL;
    TlsStep step = Tls_Handshake(c->ssl, &why);
    if (step == TLS_STEP_FAILED) {
        HandshakeFailed(c, why);
        return true;
    }
    if (step != TLS_STEP_DONE) {
        WaitFor(c, step);
        return false;
    }
    c->handshaking = false;
    Conns.handshakes--;
    c->from->totals->accepted++;
    Trace(c->from, "OPEN", c->peer, c->port, nullptr);
    // What came with the end of the handshake may already be in the library.
    Read(c);
    return true;
}

void Take(Conn* c, size_t n) {
    c->from->totals->messages.bytes += n;
    Frame_Feed(&c->frame, ReadBuf.data(), n, Deliver, c);
}

// Plain text until the turn's share is read and the library holds none
// (what it holds no readiness of the socket would announce), or the socket
// has no more.
bool ReadTls(Conn* c) {
    size_t total = 0;
    for (;;) {
        size_t got = 0;
        TlsStep step = Tls_Read(c->ssl, ReadBuf.data(), READ_MAX, &got);
        if (step == TLS_STEP_DONE) {
            Take(c, got);
            total += got;
            if (total >= READ_MAX && Tls_Pending(c->ssl) == 0) return true;
            continue;
        }
        if (step == TLS_STEP_CLOSED) {
            Close(c, "peer closed");
            return true;
        }
        if (step == TLS_STEP_FAILED) {
            Close(c, errno != 0 ? strerror(errno) : TLS_FAILURE_TEXT[TLS_PROTOCOL]);
            return true;
        }
        WaitFor(c, step);
        return total > 0;
    }
}

// Whether the read brought bytes or an end.
bool Read(Conn* c) {
    if (c->handshaking) return Handshake(c);
    if (Recv_Prepare(c->peer, !Conns.stopping) == RECV_WAIT) {
        Wait(c);
        return false;
    }
    if (c->ssl != nullptr) return ReadTls(c);
    ssize_t n = recv(c->fd, ReadBuf.data(), READ_MAX, 0);
    if (n > 0) {
        Take(c, static_cast<size_t>(n));
        return true;
    }
    if (n == 0) {
        Close(c, "peer closed");
        return true;
    }
    if (errno == EAGAIN || errno == EINTR) return false;
    Close(c, strerror(errno));
    return true;
}

// One clock reading for the connections of a turn: they are read together.
bool ConnSetReady(RecvSource*, uint32_t) {
    Recv_Clock();
    DestDirs_Recheck();
    std::array<struct epoll_event, READS_PER_TURN> ready;
    int n = epoll_wait(Conns.setfd, ready.data(), READS_PER_TURN, 0);
    bool got = false;
    for (int i = 0; i < n; i++) got = Read(static_cast<Conn*>(ready[i].data.ptr)) || got;
    return got;
}

// Those the open gate admits now go back into the set, in the order they
// began to wait.
void Readmit() {
    Conn** link = &Conns.waitHead;
    while (*link != nullptr) {
        Conn* c = *link;
        if (Recv_Prepare(c->peer, !Conns.stopping) == RECV_WAIT) {
            link = &c->waitNext;
            continue;
        }
        *link = c->waitNext;
        if (Conns.waitTail == &c->waitNext) Conns.waitTail = link;
        c->waiting = false;
        c->waitNext = nullptr;
        Watch(c, EPOLL_CTL_ADD, EPOLLIN);
    }
}

// Never while a turn reads connections: the loop tells of a second before
// the connection set fetches its ready ones.
void ExpireHandshakes() {
    for (uint32_t i = 0; Conns.handshakes > 0 && i < Conns.count;) {
        Conn* c = Conns.open[i];
        if (c->handshaking && Clock.sec - c->since >= HANDSHAKE_SEC)
            HandshakeFailed(c, TLS_TIMEOUT);  // the last connection moves into slot i
        else
            i++;
    }
}

void ConnSetEvent(RecvSource*, RecvEvent what) {
    switch (what) {
    case RECV_SECOND:
        Readmit();
        ExpireHandshakes();
        break;
    case RECV_STOPPING:
        // What waits is read before the stop: the gate no longer holds it back.
        Conns.stopping = true;
        Readmit();
        break;
    case RECV_END:
        while (Conns.count > 0) Close(Conns.open[Conns.count - 1], "stop");
        break;
    default:
        break;
    }
}

void Refuse(Listener* l, int fd, const Addr& peer, uint16_t port, const char* reason, uint64_t* count) {
    close(fd);
    (*count)++;
    Trace(l, "CLOSE", peer, port, reason);
}

// A record of a closed connection, or a new one; the peak of connections
// at once stays allocated, so a churn of short connections costs the
// allocator nothing.
Conn* TakeRecord() {
    Conn* c = Conns.spare;
    if (c == nullptr) return static_cast<Conn*>(malloc(sizeof(Conn)));
    Conns.spare = c->waitNext;
    return c;
}

// The directories decide first, as for datagrams, before anything is read
// and before a handshake.
void Admit(Listener* l, int fd, const struct sockaddr_in6& sa) {
    Addr peer;
    if (!Addr_FromSockaddr(sa, &peer)) {
        close(fd);
        return;
    }
    uint16_t port = ntohs(sa.sin6_port);  // where sin_port lies too
    StreamTotals& t = *l->totals;
    if (!Recv_Known(peer)) return Refuse(l, fd, peer, port, "no directory", &t.refusedNoDirectory);
    if (Conns.count >= static_cast<uint32_t>(Settings.maxconns))
        return Refuse(l, fd, peer, port, "maxconns", &t.refusedLimit);
    if (FromSameAddress(peer) >= static_cast<uint32_t>(Settings.maxperaddr))
        return Refuse(l, fd, peer, port, "maxperaddr", &t.refusedLimit);
    SSL* ssl = nullptr;
    if (l->kind == KIND_TLS && (ssl = Tls_New(fd)) == nullptr)
        return Refuse(l, fd, peer, port, strerror(ENOMEM), &t.refusedLimit);
    Conn* c = TakeRecord();
    if (c == nullptr) {
        if (ssl != nullptr) Tls_Free(ssl);
        return Refuse(l, fd, peer, port, strerror(ENOMEM), &t.refusedLimit);
    }
    c->fd = fd;
    c->peer = peer;
    c->port = port;
    c->waiting = false;
    c->handshaking = ssl != nullptr;
    c->since = Clock.sec;
    c->from = l;
    c->ssl = ssl;
    c->waitNext = nullptr;
    c->frame.phase = FRAME_PREFIX;
    c->frame.count = 0;
    c->frame.len = 0;
    Watch(c, EPOLL_CTL_ADD, EPOLLIN);
    Conn*& bucket = Bucket(peer);
    c->sameNext = bucket;
    c->sameLink = &bucket;
    if (bucket != nullptr) bucket->sameLink = &c->sameNext;
    bucket = c;
    c->index = static_cast<int32_t>(Conns.count);
    Conns.open[Conns.count++] = c;
    l->open++;
    if (ssl != nullptr) {
        Conns.handshakes++;
        return;
    }
    t.accepted++;
    Trace(l, "OPEN", peer, port, nullptr);
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The loop goes on: a failure is logged at most once a second, and without
// descriptors the listener rests until the next second rather than wake
// every turn for a queue it cannot take from.
void AcceptFailed(Listener* l, int err) {
    if (l->warnedSec != Clock.sec) {
        Log_Msg(LOGLEVEL_ERROR, "warning: accept failed: %s", strerror(err));
        l->warnedSec = Clock.sec;
    }
    if (OutOfDescriptors(err)) {
        Recv_SetEvents(&l->source, 0);
        l->resting = true;
    }
}

// Takes up to most connections from the listen queue; whether it took any.
bool AcceptSome(Listener* l, int most) {
    bool got = false;
    int listener = l->source.fd;
    for (int i = 0; i < most; i++) {
        struct sockaddr_in6 sa;
        socklen_t len = sizeof sa;
        int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && FdReserve_Reclaim(errno))
            fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that ended while queued is no failure of the daemon.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) break;
            AcceptFailed(l, errno);
            break;
        }
        got = true;
        Admit(l, fd, sa);
    }
    return got;
}

Listener* Of(RecvSource* source) { return reinterpret_cast<Listener*>(source); }

bool ListenerReady(RecvSource* source, uint32_t) {
    Recv_Clock();
    DestDirs_Recheck();
    return AcceptSome(Of(source), ACCEPTS_PER_TURN);
}

void ListenerEvent(RecvSource* source, RecvEvent what) {
    Listener* l = Of(source);
    switch (what) {
    case RECV_SECOND:
        if (l->resting) {
            l->resting = false;
            Recv_SetEvents(source, EPOLLIN);
        }
        break;
    case RECV_ROLLOVER:
        if (l->kind == KIND_TLS) Tls_CheckExpiry();
        break;
    case RECV_HANGUP:
        if (l->kind == KIND_TLS) Tls_Reload();
        break;
    case RECV_STOPPING:
        // What the kernel took in before the stop is read like the rest: the
        // queued connections are accepted, then the kernel refuses new ones.
        // The listener's period line still comes at the end.
        AcceptSome(l, Settings.maxconns);
        close(source->fd);
        source->fd = -1;
        l->resting = false;
        break;
    default:
        break;
    }
}

void ListenerPeriod(RecvSource* source) {
    Listener* l = Of(source);
    const StreamTotals& now = *l->totals;
    const StreamTotals& start = l->kind == KIND_TCP ? Counters_PeriodStart().tcp : Counters_PeriodStart().tls;
    uint32_t accepted = Counters_Print(now.accepted - start.accepted);
    uint32_t refused = Counters_Print(now.refusedNoDirectory + now.refusedLimit - start.refusedNoDirectory -
                                      start.refusedLimit);
    uint32_t messages = Counters_Print(now.messages.received - start.messages.received);
    uint32_t incomplete = Counters_Print(now.incomplete - start.incomplete);
    uint32_t bytes = Counters_Print(now.messages.bytes - start.messages.bytes);
    if (l->kind == KIND_TCP) {
        Log_Msg(LOGLEVEL_FILE, "statistics: tcp accepted=%u refused=%u messages=%u incomplete=%u recvd=%07u",
                accepted, refused, messages, incomplete, bytes);
        return;
    }
    Log_Msg(LOGLEVEL_FILE, "statistics: tls accepted=%u refused=%u failed=%u messages=%u incomplete=%u recvd=%07u",
            accepted, refused, Counters_Print(now.handshakeFailed - start.handshakeFailed), messages, incomplete,
            bytes);
    for (int i = 0; i < l->nfailed; i++) {
        char text[ADDR_TEXT_SIZE];
        Log_Msg(LOGLEVEL_FILE, "drop: tls handshake failed %s %u times (%s)", Text(l->failed[i].addr, text),
                Counters_Print(l->failed[i].count), TLS_FAILURE_TEXT[l->failed[i].last]);
    }
    if (l->failedOthers > 0)
        Log_Msg(LOGLEVEL_FILE, "drop: tls handshake failed * %u times", Counters_Print(l->failedOthers));
    l->nfailed = 0;
    l->failedOthers = 0;
}

// An accepted connection inherits the keepalive of its listener.
void PrepareListener(int sock) {
    int on = 1, idle = KEEPALIVE_IDLE_SEC, interval = KEEPALIVE_INTERVAL_SEC, probes = KEEPALIVE_PROBES;
    // A restart binds again while connections of the last run linger.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The connection table and its set, shared by both transports, on the
// first listener; the set joins the loop after the listeners.
void InitConns() {
    if (Conns.open != nullptr) return;
    int bits = 6;
    while ((int64_t{1} << bits) < Settings.maxconns) bits++;
    size_t buckets = size_t{1} << bits;
    Conns.open = static_cast<Conn**>(calloc(static_cast<size_t>(Settings.maxconns), sizeof(Conn*)));
    Conns.buckets = static_cast<Conn**>(calloc(buckets, sizeof(Conn*)));
    if (Conns.open == nullptr || Conns.buckets == nullptr) Fatal("out of memory mallocing the connection table");
    Conns.bucketShift = 32 - bits;
    Conns.setfd = epoll_create1(EPOLL_CLOEXEC);
    if (Conns.setfd < 0) FatalErrno("epoll_create1");
}

void Listen(Kind kind, int port, const char* name, StreamTotals* totals) {
    InitConns();
    int sock = Sock_Bind(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, port, PrepareListener);
    if (listen(sock, SOMAXCONN) != 0) FatalErrno("listen");
    Listener& l = Listeners[kind];
    l = Listener{};
    l.source = {sock, ListenerReady, ListenerPeriod, ListenerEvent};
    l.kind = kind;
    l.name = name;
    l.totals = totals;
    l.warnedSec = -1;
    Recv_AddSource(&l.source, EPOLLIN);
}

}  // namespace

void Stream_Open() {
    if (Settings.tcpport != 0) Listen(KIND_TCP, Settings.tcpport, "TCP", &Totals.tcp);
    if (Settings.tlsport != 0) {
        Tls_Init();
        Listen(KIND_TLS, Settings.tlsport, "TLS", &Totals.tls);
    }
    if (Conns.open == nullptr) return;
    ConnSet = {Conns.setfd, ConnSetReady, nullptr, ConnSetEvent};
    Recv_AddSource(&ConnSet, EPOLLIN);
}

uint32_t Stream_Connections(bool tls) { return Listeners[tls ? KIND_TLS : KIND_TCP].open; }
