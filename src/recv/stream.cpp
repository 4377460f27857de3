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

struct Conn {
    int fd;
    Addr peer;
    uint16_t port;
    bool waiting;       // refused by the open gate, out of the set until a second admits it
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
    Conn** buckets = nullptr;    // connections by address, for --maxperaddr
    int bucketShift = 32;        // 32 less the bits of the bucket index
    Conn* waitHead = nullptr;
    Conn** waitTail = &waitHead;
    Conn* spare = nullptr;       // records of closed connections, for the next ones
    bool stopping = false;       // a stop is draining: nothing waits for the gate
};

ConnsRecord Conns;

struct ListenerRecord {
    RecvSource source{};
    bool resting = false;        // out of descriptors: no accept until the next second
    int64_t warnedSec = -1;      // the second of the last accept warning
};

ListenerRecord Tcp;
RecvSource ConnSet;

// The read of every connection lands here; one byte more for the framer.
std::array<char, READ_MAX + 1> ReadBuf;

const char* Text(const Addr& a, char* buf) {
    Addr_Format(a, buf, ADDR_TEXT_SIZE);
    return buf;
}

void Trace(const char* what, const Addr& peer, uint16_t port, const char* reason) {
    if (!Settings.verbose) return;
    char text[ADDR_TEXT_SIZE];
    if (reason == nullptr)
        printf("TCP %s %s port %u\n", what, Text(peer, text), static_cast<unsigned>(port));
    else
        printf("TCP %s %s port %u (%s)\n", what, Text(peer, text), static_cast<unsigned>(port), reason);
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
    MessageTotals& counts = Totals.tcp.messages;
    if (flags & FRAME_INCOMPLETE) Totals.tcp.incomplete++;
    if (len == 0) return;
    if (flags & FRAME_CUT) counts.cut++;
    Recv_StreamMessage(c->peer, msg, len, counts);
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
    Trace("CLOSE", c->peer, c->port, reason);
    if (c->waiting) Unwait(c);
    close(c->fd);
    *c->sameLink = c->sameNext;
    if (c->sameNext != nullptr) c->sameNext->sameLink = c->sameLink;
    Conn* last = Conns.open[--Conns.count];
    Conns.open[c->index] = last;
    last->index = c->index;
    c->waitNext = Conns.spare;
    Conns.spare = c;
}

void Watch(Conn* c, int op) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(Conns.setfd, op, c->fd, &ev) != 0) FatalErrno("epoll_ctl");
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

// Whether the read brought bytes or an end.
bool Read(Conn* c) {
    if (Recv_Prepare(c->peer, !Conns.stopping) == RECV_WAIT) {
        Wait(c);
        return false;
    }
    ssize_t n = recv(c->fd, ReadBuf.data(), READ_MAX, 0);
    if (n > 0) {
        Totals.tcp.messages.bytes += static_cast<uint64_t>(n);
        Frame_Feed(&c->frame, ReadBuf.data(), static_cast<size_t>(n), Deliver, c);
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
void ConnSetSecond(RecvSource*) {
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
        Watch(c, EPOLL_CTL_ADD);
    }
}

// What waits is read before the stop: the gate no longer holds it back.
void ConnSetStopping(RecvSource* source) {
    Conns.stopping = true;
    ConnSetSecond(source);
}

void ConnSetEnd(RecvSource*) {
    while (Conns.count > 0) Close(Conns.open[Conns.count - 1], "stop");
}

void Refuse(int fd, const Addr& peer, uint16_t port, const char* reason, uint64_t* count) {
    close(fd);
    (*count)++;
    Trace("CLOSE", peer, port, reason);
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

// The directories decide first, as for datagrams, before anything is read.
void Admit(int fd, const struct sockaddr_in6& sa) {
    Addr peer;
    if (!Addr_FromSockaddr(sa, &peer)) {
        close(fd);
        return;
    }
    uint16_t port = ntohs(sa.sin6_port);  // where sin_port lies too
    if (!Recv_Known(peer)) return Refuse(fd, peer, port, "no directory", &Totals.tcp.refusedNoDirectory);
    if (Conns.count >= static_cast<uint32_t>(Settings.maxconns))
        return Refuse(fd, peer, port, "maxconns", &Totals.tcp.refusedLimit);
    if (FromSameAddress(peer) >= static_cast<uint32_t>(Settings.maxperaddr))
        return Refuse(fd, peer, port, "maxperaddr", &Totals.tcp.refusedLimit);
    Conn* c = TakeRecord();
    if (c == nullptr) return Refuse(fd, peer, port, strerror(ENOMEM), &Totals.tcp.refusedLimit);
    c->fd = fd;
    c->peer = peer;
    c->port = port;
    c->waiting = false;
    c->waitNext = nullptr;
    c->frame.phase = FRAME_PREFIX;
    c->frame.count = 0;
    c->frame.len = 0;
    Watch(c, EPOLL_CTL_ADD);
    Conn*& bucket = Bucket(peer);
    c->sameNext = bucket;
    c->sameLink = &bucket;
    if (bucket != nullptr) bucket->sameLink = &c->sameNext;
    bucket = c;
    c->index = static_cast<int32_t>(Conns.count);
    Conns.open[Conns.count++] = c;
    Totals.tcp.accepted++;
    Trace("OPEN", peer, port, nullptr);
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The loop goes on: a failure is logged at most once a second, and without
// descriptors the listener rests until the next second rather than wake
// every turn for a queue it cannot take from.
void AcceptFailed(int err) {
    if (Tcp.warnedSec != Clock.sec) {
        Log_Msg(LOGLEVEL_ERROR, "warning: accept failed: %s", strerror(err));
        Tcp.warnedSec = Clock.sec;
    }
    if (OutOfDescriptors(err)) {
        Recv_SetEvents(&Tcp.source, 0);
        Tcp.resting = true;
    }
}

// Takes up to most connections from the listen queue; whether it took any.
bool AcceptSome(int listener, int most) {
    bool got = false;
    for (int i = 0; i < most; i++) {
        struct sockaddr_in6 sa;
        socklen_t len = sizeof sa;
        int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && FdReserve_Reclaim(errno))
            fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that ended while queued is no failure of the daemon.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) break;
            AcceptFailed(errno);
            break;
        }
        got = true;
        Admit(fd, sa);
    }
    return got;
}

bool ListenerReady(RecvSource* source, uint32_t) {
    Recv_Clock();
    DestDirs_Recheck();
    return AcceptSome(source->fd, ACCEPTS_PER_TURN);
}

void ListenerSecond(RecvSource* source) {
    if (!Tcp.resting) return;
    Tcp.resting = false;
    Recv_SetEvents(source, EPOLLIN);
}

// What the kernel took in before the stop is read like the rest: the queued
// connections are accepted, then the kernel refuses new ones. The listener's
// period line still comes at the end.
void ListenerStopping(RecvSource* source) {
    AcceptSome(source->fd, Settings.maxconns);
    close(source->fd);
    source->fd = -1;
    Tcp.resting = false;
}

void ListenerPeriod(RecvSource*) {
    const StreamTotals& now = Totals.tcp;
    const StreamTotals& start = Counters_PeriodStart().tcp;
    Log_Msg(LOGLEVEL_FILE, "statistics: tcp accepted=%u refused=%u messages=%u incomplete=%u recvd=%07u",
            Counters_Print(now.accepted - start.accepted),
            Counters_Print(now.refusedNoDirectory + now.refusedLimit - start.refusedNoDirectory -
                           start.refusedLimit),
            Counters_Print(now.messages.received - start.messages.received),
            Counters_Print(now.incomplete - start.incomplete),
            Counters_Print(now.messages.bytes - start.messages.bytes));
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

void InitConns() {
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

}  // namespace

void Stream_OpenTcp() {
    InitConns();
    int sock = Sock_Bind(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, Settings.tcpport, PrepareListener);
    if (listen(sock, SOMAXCONN) != 0) FatalErrno("listen");
    Tcp.source = {sock, ListenerReady, ListenerPeriod, ListenerSecond, ListenerStopping, nullptr};
    Recv_AddSource(&Tcp.source, EPOLLIN);
    ConnSet = {Conns.setfd, ConnSetReady, nullptr, ConnSetSecond, ConnSetStopping, ConnSetEnd};
    Recv_AddSource(&ConnSet, EPOLLIN);
}

uint32_t Stream_Connections() { return Conns.count; }
