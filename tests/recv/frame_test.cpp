// SPDX-License-Identifier: BSD-2-Clause
#include "recv/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/frame_model.h"

using namespace std::string_literals;

namespace {

using Message = frame_model::Message;

}  // namespace

namespace frame_model {

// A failure shows a message's length and start, not 8 KiB of it.
void PrintTo(const Message& m, std::ostream* os) {
    *os << "{" << m.text.size() << " bytes \"" << m.text.substr(0, 40) << "\", flags " << m.flags << "}";
}

}  // namespace frame_model

namespace {

// Takes what the framer hands on, then scribbles over the message and the
// byte after it as the record path may, so that framing that read them
// again would go wrong.
void Collect(void* ctx, char* msg, size_t len, unsigned flags) {
    auto* out = static_cast<std::vector<Message>*>(ctx);
    out->push_back({std::string(msg, len), flags});
    std::fill_n(msg, len + 1, '\0');
}

// Feeds the stream in pieces of the given sizes, each in a buffer of
// exactly its size and one byte, then ends it.
std::vector<Message> FrameInPieces(const std::string& stream, const std::vector<size_t>& sizes) {
    Frame f{};
    std::vector<Message> out;
    size_t at = 0;
    for (size_t n : sizes) {
        std::vector<char> piece(stream.begin() + at, stream.begin() + at + n);
        piece.push_back('#');
        Frame_Feed(&f, piece.data(), n, Collect, &out);
        at += n;
    }
    Frame_End(&f, Collect, &out);
    return out;
}

std::vector<size_t> Whole(const std::string& s) { return {s.size()}; }

std::vector<size_t> ByteByByte(const std::string& s) { return std::vector<size_t>(s.size(), 1); }

std::vector<size_t> RandomPieces(const std::string& s, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> sizes;
    for (size_t left = s.size(); left > 0;) {
        // Short pieces and long ones, so that messages end in both.
        size_t most = rng() % 2 ? 16 : 9000;
        size_t n = std::min<size_t>(left, 1 + rng() % most);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

const std::string A8192(8192, 'a');
const std::string A8193(8193, 'a');
const std::string B9000(9000, 'b');

struct Case {
    const char* name;
    std::string stream;
    std::vector<Message> want;
};

const Case kCases[] = {
    {"octet-counted", "5 hello3 abc", {{"hello", 0}, {"abc", 0}}},
    {"octet-counted with LFs inside", "10 a\nb\nc\nd\ne\n4 x\ny\n", {{"a\nb\nc\nd\ne\n", 0}, {"x\ny\n", 0}}},
    {"LF", "hello\nworld\n", {{"hello", 0}, {"world", 0}}},
    {"CRLF, one CR taken", "a\r\nb\r\r\n", {{"a", 0}, {"b\r", 0}}},
    {"a date at the start", "2026-12-11 10:00:00 host su: ok\n", {{"2026-12-11 10:00:00 host su: ok", 0}}},
    {"digits then letters", "123abc\n7 counted", {{"123abc", 0}, {"counted", 0}}},
    {"a count of 0", "0 x\n", {{"0 x", 0}}},
    {"a space first", " 5 x\n", {{" 5 x", 0}}},
    {"a count over the largest", "1048577 x\n", {{"1048577 x", 0}}},
    {"the largest count", "1048576 " + std::string(1048576, 'c') + "2 ok",
     {{std::string(8192, 'c'), frame_model::kCut}, {"ok", 0}}},
    {"ten digits", "1234567890 x\n", {{"1234567890 x", 0}}},
    {"nine digits, then no space", "123456789x\n", {{"123456789x", 0}}},
    {"octet-counted 8192", "8192 " + A8192 + "1 z", {{A8192, 0}, {"z", 0}}},
    {"octet-counted 8193", "8193 " + A8193 + "1 z", {{A8192, frame_model::kCut}, {"z", 0}}},
    {"LF 8192", A8192 + "\nz\n", {{A8192, 0}, {"z", 0}}},
    {"LF 8192 and a CR", A8192 + "\r\nz\n", {{A8192, 0}, {"z", 0}}},
    {"LF 8193", A8193 + "\nz\n", {{A8192, frame_model::kCut}, {"z", 0}}},
    {"LF 9000", B9000 + "\n3 end", {{std::string(8192, 'b'), frame_model::kCut}, {"end", 0}}},
    {"empty lines", "\n\r\n\n1 x\n\n", {{"x", 0}}},
    {"a partial count at the end", "5 hello12", {{"hello", 0}, {"12", frame_model::kIncomplete}}},
    {"a partial line at the end", "a\nabc\r", {{"a", 0}, {"abc\r", frame_model::kIncomplete}}},
    {"a partial counted message", "7 abc", {{"abc", frame_model::kIncomplete}}},
    {"a count and nothing after", "5 ", {{"", frame_model::kIncomplete}}},
    {"a long partial counted message", "9000 " + B9000.substr(0, 8500),
     {{std::string(8192, 'b'), frame_model::kCut}, {"", frame_model::kIncomplete}}},
    {"a long partial line", B9000, {{std::string(8192, 'b'), frame_model::kCut}, {"", frame_model::kIncomplete}}},
    {"a partial line of 8193", A8193, {{A8192, frame_model::kCut | frame_model::kIncomplete}}},
};

class FrameTest : public ::testing::TestWithParam<Case> {};

// Every way of cutting the stream gives the messages the rules give, and
// the model the fuzz target checks against agrees with the table.
TEST_P(FrameTest, SameMessagesHoweverCut) {
    const Case& c = GetParam();
    EXPECT_EQ(frame_model::Frame(c.stream), c.want) << "the model";
    EXPECT_EQ(FrameInPieces(c.stream, Whole(c.stream)), c.want) << "whole";
    if (c.stream.size() <= 20000) {
        EXPECT_EQ(FrameInPieces(c.stream, ByteByByte(c.stream)), c.want) << "byte by byte";
    }
    for (unsigned seed = 1; seed <= 20; seed++)
        EXPECT_EQ(FrameInPieces(c.stream, RandomPieces(c.stream, seed)), c.want) << "seed " << seed;
    // Every cut into two pieces, for the short ones.
    if (c.stream.size() <= 64) {
        for (size_t at = 0; at <= c.stream.size(); at++)
            EXPECT_EQ(FrameInPieces(c.stream, {at, c.stream.size() - at}), c.want) << "cut at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p != '\0'; p++)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// After an end the framer starts at a message's start again.
TEST(FrameEnd, StartsAnew) {
    Frame f{};
    std::vector<Message> out;
    std::string first = "12 par";
    Frame_Feed(&f, first.data(), first.size(), Collect, &out);
    Frame_End(&f, Collect, &out);
    std::string second = "3 abc";
    Frame_Feed(&f, second.data(), second.size(), Collect, &out);
    Frame_End(&f, Collect, &out);
    EXPECT_EQ(out, (std::vector<Message>{{"par", frame_model::kIncomplete}, {"abc", 0}}));
}

}  // namespace
