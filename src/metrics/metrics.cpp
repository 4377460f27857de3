// SPDX-License-Identifier: BSD-2-Clause
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock/clock.h"
#include "common/counters.h"
#include "common/fd_reserve.h"
#include "common/file_io.h"
#include "common/settings.h"
#include "dest/dest_pool.h"
#include "log/log.h"
#include "recv/record.h"
#include "recv/stream.h"
#include "recv/tls.h"
#include "recv/udp.h"

namespace {

// Every family with its help and type lines fits with room to spare.
constexpr size_t METRICS_TEXT_SIZE = 16384;

// Process-wide metrics state: the start time that Metrics_Open takes from Clock is exported by
// every write as start_time_seconds, and failing keeps one run of failed writes to a single log
// line until a write succeeds again.
struct MetricsState {
    int64_t startSec, startUsec;
    bool failing;  // the last write failed and was reported
};

MetricsState State;

// Fixed text buffer with len bytes used; Metrics_Write sets len to 0 before each Format, so every
// write builds the whole text anew.
struct Text {
    char buf[METRICS_TEXT_SIZE];
    size_t len;
};

[[gnu::format(printf, 2, 3)]] void Put(Text* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, sizeof t->buf - t->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so len only moves when the whole piece fit. With 10
    // bytes left, a 12-byte line writes 9 bytes and a NUL but leaves len unchanged, and the next
    // Put writes over them: text that does not fit is dropped whole, one Put at a time.
    if (n > 0) t->len += static_cast<size_t>(n) < sizeof t->buf - t->len ? static_cast<size_t>(n) : 0;
}

// Emits the HELP and TYPE comment lines of the exposition format, both names prefixed with
// corvashenmir_.
void Family(Text* t, const char* name, const char* type, const char* help) {
    Put(t, "# HELP corvashenmir_%s %s\n# TYPE corvashenmir_%s %s\n", name, help, name, type);
}

// One counter family with a single unlabelled sample; Gauge below differs only in its TYPE word.
void Counter(Text* t, const char* name, const char* help, uint64_t value) {
    Family(t, name, "counter", help);
    Put(t, "corvashenmir_%s %" PRIu64 "\n", name, value);
}

void Gauge(Text* t, const char* name, const char* help, uint64_t value) {
    Family(t, name, "gauge", help);
    Put(t, "corvashenmir_%s %" PRIu64 "\n", name, value);
}

// Prints seconds and microseconds as a decimal with usec padded to six digits: sec 12 and usec 5
// give 12.000005.
void Seconds(Text* t, const char* name, const char* help, int64_t sec, int64_t usec) {
    Family(t, name, "gauge", help);
    Put(t, "corvashenmir_%s %" PRId64 ".%06" PRId64 "\n", name, sec, usec);
}

// The families of a stream transport; received = stored + dropped at every write.
void Stream(Text* t, const char* name, const char* kind, const StreamTotals& s, uint64_t open) {
    // Both buffers are reused for each family of this transport; snprintf cuts a name or help text
    // that is too long rather than overrunning them.
    char family[64], help[128];
    snprintf(family, sizeof family, "%s_connections_total", name);
    snprintf(help, sizeof help, "%s connections accepted, and refused at once, by reason.", kind);
    Family(t, family, "counter", help);
    // One family with a labelled sample per result, so a collector can sum them or split them by
    // result.
    const struct {
        const char* result;
        uint64_t value;
    } results[] = {
        {"accepted", s.accepted},
        {"refused_no_directory", s.refusedNoDirectory},
        {"refused_limit", s.refusedLimit},
    };
    for (const auto& r : results)
        Put(t, "corvashenmir_%s{result=\"%s\"} %" PRIu64 "\n", family, r.result, r.value);
    // A TLS connection is accepted once its handshake succeeded.
    if (strcmp(name, "tls") == 0)
        Put(t, "corvashenmir_%s{result=\"handshake_failed\"} %" PRIu64 "\n", family, s.handshakeFailed);
    snprintf(family, sizeof family, "%s_open_connections", name);
    snprintf(help, sizeof help, "%s connections open.", kind);
    Gauge(t, family, help, open);
    snprintf(family, sizeof family, "%s_received_messages_total", name);
    snprintf(help, sizeof help, "Messages of one byte or more framed from %s connections.", kind);
    Counter(t, family, help, s.messages.received);
    snprintf(family, sizeof family, "%s_received_bytes_total", name);
    snprintf(help, sizeof help, "Bytes read from %s connections.", kind);
    Counter(t, family, help, s.messages.bytes);
    snprintf(family, sizeof family, "%s_stored_messages_total", name);
    snprintf(help, sizeof help, "%s messages handed to their source's file below its size cap.", kind);
    Counter(t, family, help, s.messages.stored);
    snprintf(family, sizeof family, "%s_dropped_messages_total", name);
    snprintf(help, sizeof help, "%s messages not stored, by reason.", kind);
    Family(t, family, "counter", help);
    Put(t, "corvashenmir_%s{reason=\"failed_source\"} %" PRIu64 "\n", family, s.messages.droppedFailed);
    Put(t, "corvashenmir_%s{reason=\"size_cap\"} %" PRIu64 "\n", family, s.messages.droppedCap);
    snprintf(family, sizeof family, "%s_incomplete_messages_total", name);
    snprintf(help, sizeof help, "%s messages the connection's end cut short, stored as they came.", kind);
    Counter(t, family, help, s.incomplete);
    snprintf(family, sizeof family, "%s_cut_messages_total", name);
    snprintf(help, sizeof help, "%s messages longer than %u bytes, stored cut.", kind,
             static_cast<unsigned>(RECORD_MAXTEXT));
    Counter(t, family, help, s.messages.cut);
}

// Lays out every family in a fixed order from values read at the time of the call; the socket
// queue and the pool counts are each sampled once, before anything is written.
void Format(Text* t) {
    UdpQueue queue = Udp_ReadQueue();
    DestPoolCounts pool = DestPool_Counts();

    Counter(t, "received_datagrams_total", "Datagrams taken from the socket.", Totals.udp.received);
    Counter(t, "received_bytes_total", "Bytes of the datagrams taken from the socket.", Totals.udp.bytes);
    Counter(t, "stored_datagrams_total", "Datagrams handed to their source's file below its size cap.",
            Totals.udp.stored);
    // One family with a sample per drop reason; the rate and burst reasons come from the open
    // gate's totals, the rest from the UDP totals.
    Family(t, "dropped_datagrams_total", "counter", "Datagrams not stored, by reason.");
    const struct {
        const char* reason;
        uint64_t value;
    } drops[] = {
        {"failed_source", Totals.udp.droppedFailed}, {"open_rate", Totals.droppedRate},
        {"open_burst", Totals.droppedBurst},         {"size_cap", Totals.udp.droppedCap},
        {"kernel_queue_full", Totals.kernelDrops},
    };
    for (const auto& d : drops)
        Put(t, "corvashenmir_dropped_datagrams_total{reason=\"%s\"} %" PRIu64 "\n", d.reason, d.value);
    // The help text is built at run time because it names RECORD_MAXTEXT.
    char cuthelp[64];
    snprintf(cuthelp, sizeof cuthelp, "Datagrams longer than %u bytes, stored cut.", static_cast<unsigned>(RECORD_MAXTEXT));
    Counter(t, "cut_datagrams_total", cuthelp, Totals.udp.cut);
    Counter(t, "lost_records_total", "Records that could not be written to their file.", Totals.lostRecords);
    Counter(t, "file_opens_total", "File opens admitted by the open gate.", Totals.fileOpens);
    Counter(t, "file_evictions_total", "Open files closed to make room for another source.", Totals.evictions);
    Counter(t, "daemon_log_unwritten_lines_total", "Daemon log lines that went to standard error instead.",
            Totals.logUnwritten);
    Gauge(t, "open_files", "Per-source files open.", pool.open);
    Gauge(t, "failed_sources", "Sources marked as failed: their directory exists but their file cannot be opened.",
          pool.failed);
    Gauge(t, "socket_receive_queue_bytes", "Bytes waiting in the socket's receive queue.",
          queue.queued);
    Gauge(t, "socket_receive_buffer_bytes", "Size of the socket's receive buffer.", queue.buffer);
    Seconds(t, "last_datagram_timestamp_seconds", "When the last datagram was received, 0 before the first.",
            Totals.lastDatagramSec, Totals.lastDatagramUsec);
    // The stream families appear only for a transport whose port is set, so a collector sees no
    // TCP or TLS series while that listener is off.
    if (Settings.tcpport != 0) Stream(t, "tcp", "TCP", Totals.tcp, Stream_Connections(false));
    if (Settings.tlsport != 0) {
        Stream(t, "tls", "TLS", Totals.tls, Stream_Connections(true));
        Family(t, "tls_handshake_failures_total", "counter", "TLS handshakes that failed, by reason.");
        // One sample per handshake failure kind, labelled by TLS_FAILURE_LABEL at the same index
        // as the counter.
        for (int i = 0; i < HANDSHAKE_FAILURE_KINDS; i++)
            Put(t, "corvashenmir_tls_handshake_failures_total{reason=\"%s\"} %" PRIu64 "\n", TLS_FAILURE_LABEL[i],
                Totals.tls.handshakeFailures[i]);
        Seconds(t, "tls_certificate_expiry_timestamp_seconds", "When the TLS server certificate in force expires.",
                Tls_ExpirySec(), 0);
    }
    Seconds(t, "start_time_seconds", "When the daemon started.", State.startSec, State.startUsec);
    // The value is always 1; the version is carried in the label.
    Family(t, "build_info", "gauge", "The daemon's version.");
    Put(t, "corvashenmir_build_info{version=\"%s\"} 1\n", VERSION);
}

// Writes the text to tmp, then puts it in path's place; errno set on
// failure. At the open-file limit a pooled file gives its descriptor back.
bool Replace(const char* path, const char* tmp, const Text& t) {
    // O_TRUNC discards whatever an earlier failed write left in tmp, and O_NOFOLLOW makes the open
    // fail if tmp is a symbolic link.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(tmp, FLAGS, 0644);
    // Only one retry: if the reclaim returns false, fd stays negative and the errno of the first
    // open is what the caller sees.
    if (fd < 0 && FdReserve_Reclaim(errno)) fd = open(tmp, FLAGS, 0644);
    if (fd < 0) return false;
    // Readable by the collector whatever the daemon's umask: counters are no secret.
    struct iovec iov = {const_cast<char*>(t.buf), t.len};
    // err keeps the first failure; the steps after it are skipped, but the descriptor is still
    // closed.
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    if (err == 0) File_WriteAll(fd, &iov, 1, &err);
    // A failing close counts too, since it may be the first report of a failed write, but it never
    // hides an earlier error.
    if (close(fd) != 0 && err == 0) err = errno;
    // tmp lies in path's directory, so rename puts the new file in place at once: a reader finds
    // either the old text or the new one, never a partial one.
    if (err == 0 && rename(tmp, path) != 0) err = errno;
    if (err == 0) return true;
    // unlink may change errno, so the first error is put back for the caller's message.
    unlink(tmp);
    errno = err;
    return false;
}

}  // namespace

// Takes the start time before the first write so that even the first text carries it; the first
// write then goes out at once.
void Metrics_Open() {
    State.startSec = Clock.sec;
    State.startUsec = Clock.usec;
    Metrics_Write();
}

// Does nothing when no metrics path is set.
void Metrics_Write() {
    const char* path = Settings.metrics;
    if (path == nullptr) return;
    // Static, so the 16 KiB buffer lives outside the stack; it is reused on every call.
    static Text text;
    text.len = 0;
    Format(&text);
    char tmp[1024];
    // snprintf returns the length without the NUL, so the name fits only when that length is below
    // the buffer size.
    bool fits = snprintf(tmp, sizeof tmp, "%s.tmp", path) < static_cast<int>(sizeof tmp);
    // Set before Replace so that a name that does not fit is logged as too long; Replace sets
    // errno itself when it fails.
    errno = ENAMETOOLONG;
    if (fits && Replace(path, tmp, text)) {
        State.failing = false;
        return;
    }
    // Logged only on the change into failing; a success clears the flag, so the next failure is
    // reported again.
    if (!State.failing)
        Log_Msg(LOGLEVEL_ERROR, "warning: metrics file %s could not be written: %s", path, strerror(errno));
    State.failing = true;
}
