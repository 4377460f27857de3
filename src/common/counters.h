// SPDX-License-Identifier: BSD-2-Clause
// What became of every message, counted once per event. The totals only
// grow; a period's numbers (a second, an hour) are the difference of the
// totals since the period began, and a line that prints one stops it at
// 2147483647 there. The metrics file shows the totals themselves.
#pragma once

#include <cstdint>

// What became of the messages of one transport: every message received is
// stored or dropped for exactly one reason, so received = stored +
// droppedFailed + droppedCap between any two messages (for UDP, plus the
// open gate's refusals).
struct MessageTotals {
    uint64_t received;       // of one byte or more
    uint64_t bytes;          // UDP: of the datagrams received; a stream: read from its connections
    uint64_t stored;         // handed to their source's file below its cap
    uint64_t droppedFailed;  // the source's file could not be opened, or it has no directory
    uint64_t droppedCap;     // came for a file at its size cap
    uint64_t cut;            // longer than a message is stored
};

// The reasons a TLS handshake fails for.
inline constexpr int HANDSHAKE_FAILURE_KINDS = 6;

// Connections of a stream transport, and the messages they brought.
struct StreamTotals {
    MessageTotals messages;
    uint64_t accepted;            // for TLS, once the handshake succeeded
    uint64_t refusedNoDirectory;  // closed at once: the address has no directory
    uint64_t refusedLimit;        // closed at once: over --maxconns or --maxperaddr
    uint64_t incomplete;          // messages the connection's end cut short
    uint64_t handshakeFailed;     // TLS: closed for a failed handshake
    uint64_t handshakeFailures[HANDSHAKE_FAILURE_KINDS];  // the same, by reason
};

struct TotalsRecord {
    MessageTotals udp;
    uint64_t droppedRate;        // datagrams refused by maxopenspersec
    uint64_t droppedBurst;       // datagrams refused by maxopen in a burst second
    StreamTotals tcp;
    StreamTotals tls;
    uint64_t lostRecords;        // records that could not be written
    uint64_t fileOpens;          // admitted by the open gate
    uint64_t evictions;
    uint64_t logUnwritten;       // daemon log lines that went to stderr instead
    int64_t lastDatagramSec;     // clock of the last datagram received, 0 before it
    int64_t lastDatagramUsec;
    uint64_t kernelDrops;        // the socket had no room for them, as last read from it
};

extern TotalsRecord Totals;

// The totals when the current statistics period (the hour) began.
const TotalsRecord& Counters_PeriodStart();

// Begins a new statistics period at the totals as they stand.
void Counters_StartPeriod();

// A count as a line prints it with %u: at most 2147483647.
inline uint32_t Counters_Print(uint64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(n); }
