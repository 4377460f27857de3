// SPDX-License-Identifier: BSD-2-Clause
#include "recv/frame.h"

#include <algorithm>
#include <cstring>

namespace {

// Digits a count may have.
constexpr uint32_t COUNT_DIGITS = 9;

// A line held this long without its LF is longer than a message is stored,
// whatever comes next; one byte less may still be a full message and a CR.
constexpr size_t LINE_HOLD = RECORD_MAXTEXT + 1;

struct Sink {
    FrameEmit emit;
    void* ctx;
};

void StartMessage(Frame* f) {
    f->phase = FRAME_PREFIX;
    f->count = 0;
    f->len = 0;
}

// Hands on the first len bytes of the message whose held part is f->buf and
// whose part in this piece starts at p (piece bytes). In place when nothing
// is held; the byte after the message is given back.
void Emit(Frame* f, char* p, size_t piece, size_t len, unsigned flags, const Sink& sink) {
    if (f->len == 0) {
        char after = p[len];
        sink.emit(sink.ctx, p, len, flags);
        p[len] = after;
        return;
    }
    if (len > f->len) memcpy(f->buf + f->len, p, std::min(piece, len - f->len));
    sink.emit(sink.ctx, f->buf, len, flags);
}

void Hold(Frame* f, const char* p, size_t n) {
    memcpy(f->buf + f->len, p, n);
    f->len += static_cast<uint32_t>(n);
}

// Reads the digits of a count, then its space. Anything else starts a line,
// which then begins at the first byte of the prefix.
char* Prefix(Frame* f, char* p, char* end) {
    char* start = p;
    for (; p < end; p++) {
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        uint32_t digits = f->len + static_cast<uint32_t>(p - start);
        if (digit <= 9 && (digits > 0 || digit != 0) && digits < COUNT_DIGITS) {
            f->count = f->count * 10 + digit;
            continue;
        }
        if (*p == ' ' && digits > 0 && f->count <= FRAME_COUNT_MAX) {
            f->phase = FRAME_COUNTED;
            f->full = f->count;
            f->len = 0;
            return p + 1;
        }
        f->phase = FRAME_LINE;
        return start;
    }
    Hold(f, start, static_cast<size_t>(end - start));
    return end;
}

char* Line(Frame* f, char* p, char* end, const Sink& sink) {
    char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    size_t piece = static_cast<size_t>((lf != nullptr ? lf : end) - p);
    size_t total = f->len + piece;
    if (lf == nullptr) {
        if (total <= LINE_HOLD) {
            Hold(f, p, piece);
        } else {
            Emit(f, p, piece, RECORD_MAXTEXT, FRAME_CUT, sink);
            f->phase = FRAME_SKIP_LINE;
            f->len = 0;
        }
        return end;
    }
    size_t len = total;
    if (len > 0 && (piece > 0 ? lf[-1] : f->buf[f->len - 1]) == '\r') len--;
    // An LF alone, or a CR and an LF, is no message.
    if (len > 0) Emit(f, p, piece, std::min(len, RECORD_MAXTEXT), len > RECORD_MAXTEXT ? unsigned{FRAME_CUT} : 0u, sink);
    StartMessage(f);
    return lf + 1;
}

char* Counted(Frame* f, char* p, char* end, const Sink& sink) {
    size_t goes = std::min<size_t>(f->full, RECORD_MAXTEXT);
    size_t want = goes - f->len;
    size_t avail = static_cast<size_t>(end - p);
    if (avail < want) {
        Hold(f, p, avail);
        f->count -= static_cast<uint32_t>(avail);
        return end;
    }
    Emit(f, p, want, goes, f->full > RECORD_MAXTEXT ? unsigned{FRAME_CUT} : 0u, sink);
    f->count -= static_cast<uint32_t>(want);
    f->len = 0;
    if (f->count > 0)
        f->phase = FRAME_SKIP_COUNTED;
    else
        StartMessage(f);
    return p + want;
}

char* SkipLine(Frame* f, char* p, char* end) {
    char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) return end;
    StartMessage(f);
    return lf + 1;
}

char* SkipCounted(Frame* f, char* p, char* end) {
    size_t take = std::min<size_t>(f->count, static_cast<size_t>(end - p));
    f->count -= static_cast<uint32_t>(take);
    if (f->count == 0) StartMessage(f);
    return p + take;
}

}  // namespace

void Frame_Feed(Frame* f, char* data, size_t n, FrameEmit emit, void* ctx) {
    const Sink sink{emit, ctx};
    char* p = data;
    char* end = data + n;
    while (p < end) {
        switch (f->phase) {
        case FRAME_PREFIX:
            p = Prefix(f, p, end);
            break;
        case FRAME_LINE:
            p = Line(f, p, end, sink);
            break;
        case FRAME_COUNTED:
            p = Counted(f, p, end, sink);
            break;
        case FRAME_SKIP_LINE:
            p = SkipLine(f, p, end);
            break;
        case FRAME_SKIP_COUNTED:
            p = SkipCounted(f, p, end);
            break;
        }
    }
}

void Frame_End(Frame* f, FrameEmit emit, void* ctx) {
    switch (f->phase) {
    case FRAME_PREFIX:
    case FRAME_LINE:
        // A line ended by the stream keeps a CR it ends with: no LF followed it.
        if (f->len > 0)
            emit(ctx, f->buf, std::min<size_t>(f->len, RECORD_MAXTEXT),
                 FRAME_INCOMPLETE | (f->len > RECORD_MAXTEXT ? unsigned{FRAME_CUT} : 0u));
        break;
    case FRAME_COUNTED:
        emit(ctx, f->buf, f->len, FRAME_INCOMPLETE);
        break;
    case FRAME_SKIP_LINE:
    case FRAME_SKIP_COUNTED:
        emit(ctx, f->buf, 0, FRAME_INCOMPLETE);
        break;
    }
    StartMessage(f);
}
