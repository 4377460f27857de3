// SPDX-License-Identifier: BSD-2-Clause
// The messages a whole stream holds, read from the framing rules byte by
// byte and with no state carried between pieces: what the framer must hand
// on however the stream is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace frame_model {

// Longest text a message keeps: a longer message or line is cut to its first 8192 bytes and
// flagged kCut.
inline constexpr size_t kMaxText = 8192;
// Largest count that makes a length prefix; a bigger number is read as the start of an ordinary
// line.
inline constexpr uint64_t kCountMax = 1048576;
inline constexpr unsigned kCut = 1;
inline constexpr unsigned kIncomplete = 2;

struct Message {
    std::string text;
    unsigned flags;
    bool operator==(const Message&) const = default;
};

// Each message starts either with a length prefix (digits, a space, then exactly count bytes) or
// runs to the next LF, and every message is read afresh from the position after the last, so the
// result depends only on the whole stream.
inline std::vector<Message> Frame(const std::string& s) {
    std::vector<Message> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        uint64_t count = 0;
        // At most nine digits, and never a leading zero: "05 ab" or "0 " is not a prefix, j stays
        // at i, and the text is read as a line.
        while (j < s.size() && j - i < 9 && s[j] >= '0' && s[j] <= '9' && !(j == i && s[j] == '0'))
            count = count * 10 + static_cast<uint64_t>(s[j++] - '0');
        if (j > i && j < s.size() && s[j] == ' ' && count <= kCountMax) {
            size_t start = j + 1;
            size_t avail = s.size() - start;
            size_t goes = count < kMaxText ? count : kMaxText;
            // For count 10000 with all of it present, 8192 bytes are kept flagged kCut and i still
            // skips all 10000.
            if (avail >= count) {
                out.push_back({s.substr(start, goes), count > kMaxText ? kCut : 0});
                i = start + count;
                continue;
            }
            // The stream ends inside the message.
            if (avail >= goes) {
                out.push_back({s.substr(start, goes), kCut});
                out.push_back({"", kIncomplete});
            } else {
                out.push_back({s.substr(start), kIncomplete});
            }
            return out;
        }
        size_t lf = s.find('\n', i);
        if (lf == std::string::npos) {
            std::string rest = s.substr(i);
            // For a tail of 8193 bytes one message has both flags; for 8194 or more the cut text
            // is followed by an empty kIncomplete message.
            if (rest.size() > kMaxText + 1) {
                out.push_back({rest.substr(0, kMaxText), kCut});
                out.push_back({"", kIncomplete});
            } else if (rest.size() > kMaxText) {
                out.push_back({rest.substr(0, kMaxText), kCut | kIncomplete});
            } else {
                out.push_back({rest, kIncomplete});
            }
            return out;
        }
        std::string line = s.substr(i, lf - i);
        // The CR is dropped before the length test, so 8192 bytes plus CR is not cut.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxText)
            out.push_back({line.substr(0, kMaxText), kCut});
        else if (!line.empty())
            out.push_back({line, 0});
        i = lf + 1;
    }
    return out;
}

}  // namespace frame_model
