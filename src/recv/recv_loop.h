// SPDX-License-Identifier: BSD-2-Clause
// The receive loop: one epoll set of the sources of messages, the
// once-a-second work, rollover, hangup and stop. Every message, from
// whatever source, goes through Recv_Message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/addr.h"
#include "common/counters.h"

// What the loop tells a source beside its readiness.
enum RecvEvent {
    RECV_SECOND,    // a new second began, after the first
    RECV_ROLLOVER,  // a new hour (or day) began, after the files were closed, and at the start
    RECV_HANGUP,    // a hangup was served: files and the daemon log were closed
    RECV_STOPPING,  // a stop was requested; what the sources hold is read next
    RECV_END,       // the loop ends
};

// A source of messages the loop waits on. ready takes what is waiting on fd
// (events are epoll's), calls Recv_Clock before or after each read, and
// hands each message it read to Recv_Message or Recv_StreamMessage; it
// returns false when it found nothing, which lets a stop end. period, when
// set, writes the source's own lines at the end of each statistics period,
// right after the statistics line, in the order the sources were added;
// event, when set, is told of the loop's events.
struct RecvSource {
    int fd;
    bool (*ready)(RecvSource* source, uint32_t events);
    void (*period)(RecvSource* source);
    void (*event)(RecvSource* source, RecvEvent what);
};

// Adds source, which lives as long as the loop, to the set, waiting for
// events. Fatal when the set cannot take it.
void Recv_AddSource(RecvSource* source, uint32_t events);

// Changes the events source waits for; 0 for none, while it rests.
void Recv_SetEvents(RecvSource* source, uint32_t events);


// Reads the clock for what a source has just read, so its messages carry
// the time their bytes were read, and does the work of a new second, a
// rollover or a hangup that is due before they are stored.
void Recv_Clock();

// One message of len bytes from source, read at the last Recv_Clock; data
// has room for one byte more than RECORD_MAXTEXT. It goes to its source's
// file, or is counted as dropped; a message of no bytes is neither.
void Recv_Message(const Addr& source, char* data, size_t len);

// Where a stream from source stands before its next read. A stream is not
// refused by the open gate: while the gate refuses its source's file, it
// waits, unread, so the sender slows instead of losing messages.
enum RecvStanding {
    RECV_READY,         // the source's file is open, or marked failed
    RECV_WAIT,          // the open gate refused the file this second
    RECV_NO_DIRECTORY,  // the source has no directory: its messages are dropped
};

// Whether the root holds a directory for source, or its file is open.
bool Recv_Known(const Addr& source);

// Opens source's file when it has none and the gate (when gated) admits it.
RecvStanding Recv_Prepare(const Addr& source, bool gated);

// One message of a stream, as Recv_Message takes a datagram, counted in
// counts (whose bytes the stream counts as it reads them). Only after
// Recv_Prepare for its source at this read: the file is opened without
// asking the open gate.
void Recv_StreamMessage(const Addr& source, char* data, size_t len, MessageTotals& counts);

// Runs until a stop is requested and what the sources already hold is
// stored. report, when set, is called every ten seconds, at each rollover
// and after a hangup.
void Recv_Loop(void (*report)());

// Ends the last period, as a rollover would: the open gate's report, the
// statistics line and the fail reports. Once, at shutdown.
void Recv_EndPeriod();
