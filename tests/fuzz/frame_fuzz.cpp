// SPDX-License-Identifier: BSD-2-Clause
// The stream framer: a stream fed in pieces must give the messages the
// rules give the whole stream (frame_model.h), with each message handed on
// with room for the byte after it and nothing read past a piece.
//
// Input: 4 bytes seed the piece sizes; the rest is the stream, where 0x01
// and a byte k stand for k x 64 letters 'x' (k = 0: the byte 0x01 itself),
// so that a short input makes messages past the 8192 bytes one is stored as.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/frame_model.h"
#include "recv/frame.h"

namespace {

using frame_model::Message;

std::string Expand(const uint8_t* p, const uint8_t* end) {
    std::string s;
    while (p < end) {
        if (*p != 0x01 || p + 1 == end) {
            s += static_cast<char>(*p++);
            continue;
        }
        unsigned k = p[1];
        if (k == 0)
            s += '\x01';
        else
            s.append(size_t{k} * 64, 'x');
        p += 2;
    }
    return s;
}

void Collect(void* ctx, char* msg, size_t len, unsigned flags) {
    auto* out = static_cast<std::vector<Message>*>(ctx);
    if (len > frame_model::kMaxText || (len == 0 && flags != FRAME_INCOMPLETE)) {
        fprintf(stderr, "frame fuzz: a message of %zu bytes, flags %u\n", len, flags);
        abort();
    }
    out->push_back({std::string(msg, len), flags});
    // As the record path may: the message and the byte after it rewritten.
    memset(msg, 0, len + 1);
}

[[noreturn]] void Fail(const std::string& stream, const std::vector<Message>& want, const std::vector<Message>& got) {
    fprintf(stderr, "frame fuzz: %zu bytes framed in pieces give %zu messages, the whole %zu\n", stream.size(),
            got.size(), want.size());
    for (size_t i = 0; i < want.size() || i < got.size(); i++) {
        const Message* w = i < want.size() ? &want[i] : nullptr;
        const Message* g = i < got.size() ? &got[i] : nullptr;
        if (w != nullptr && g != nullptr && *w == *g) continue;
        fprintf(stderr, "  first difference at message %zu: want %zu bytes flags %d, got %zu bytes flags %d\n", i,
                w ? w->text.size() : 0, w ? static_cast<int>(w->flags) : -1, g ? g->text.size() : 0,
                g ? static_cast<int>(g->flags) : -1);
        break;
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    memcpy(&seed, data, sizeof seed);
    const std::string stream = Expand(data + 4, data + size);
    const std::vector<Message> want = frame_model::Frame(stream);

    Frame f{};
    std::vector<Message> got;
    uint32_t x = seed | 1;
    for (size_t at = 0; at < stream.size();) {
        // xorshift32: pieces of 1 to 16 bytes, or up to 9000.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        size_t most = (x & 1) != 0 ? 16 : 9000;
        size_t n = 1 + (x >> 1) % most;
        if (n > stream.size() - at) n = stream.size() - at;
        // Exactly the piece and the one byte the framer may use, for ASan.
        std::vector<char> piece(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        piece.push_back('#');
        Frame_Feed(&f, piece.data(), n, Collect, &got);
        at += n;
    }
    Frame_End(&f, Collect, &got);
    if (got != want) Fail(stream, want, got);
    return 0;
}
