// SPDX-License-Identifier: BSD-2-Clause
// Messages out of a byte stream, the framing decided per message: a count
// of 1 to 9 digits (the first not 0, at most FRAME_COUNT_MAX) and a space
// start a message of that many bytes; anything else starts a message that
// runs to the next LF, which is not part of it, nor is one CR just before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recv/record.h"

inline constexpr uint32_t FRAME_COUNT_MAX = 1048576;

// What a message handed on is, beside its bytes.
enum FrameFlags : unsigned {
    FRAME_CUT = 1,         // longer than RECORD_MAXTEXT: its first RECORD_MAXTEXT bytes
    FRAME_INCOMPLETE = 2,  // the stream ended before the message did
};

enum FramePhase : uint8_t {
    FRAME_PREFIX,        // at a message's start, or within the digits of a count
    FRAME_LINE,          // in a message that ends at an LF
    FRAME_COUNTED,       // in a message of a count
    FRAME_SKIP_LINE,     // past the first RECORD_MAXTEXT bytes of a line, which went on cut
    FRAME_SKIP_COUNTED,  // past the first RECORD_MAXTEXT bytes of a counted message
};

// The framing state of one stream, with the start of a message that a
// piece of the stream left unfinished. Zeroed, it is at a message's start.
struct Frame {
    FramePhase phase;
    uint32_t count;  // FRAME_PREFIX: the digits' value; counted phases: bytes of the message still to come
    uint32_t full;   // FRAME_COUNTED: the message's count
    uint32_t len;    // bytes of the message (or of the digits) held in buf
    // A line's bytes up to RECORD_MAXTEXT and a CR that may precede its LF,
    // and the byte a message handed on may have overwritten.
    char buf[RECORD_MAXTEXT + 2];
};

// Called for every message: len bytes at msg, 1 to RECORD_MAXTEXT, with
// room for one more byte after them, which the callee may overwrite; or
// len 0 and FRAME_INCOMPLETE for a message whose bytes already went on cut
// or that brought none.
typedef void (*FrameEmit)(void* ctx, char* msg, size_t len, unsigned flags);

// Frames the next n bytes of the stream; data has room for n + 1 bytes.
// Messages within data are handed on in place, and data keeps its bytes.
void Frame_Feed(Frame* f, char* data, size_t n, FrameEmit emit, void* ctx);

// The stream ended: hands on what came of an unfinished message as
// FRAME_INCOMPLETE, and starts anew.
void Frame_End(Frame* f, FrameEmit emit, void* ctx);
