// SPDX-License-Identifier: BSD-2-Clause
#include "dest/dest_pool.h"
#include "dest/dest_test.h"
#include "common/counters.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dest_test_util.h"
#include "support/child.h"

namespace {

// Swaps the 16-bit halves, so 0x00010002 becomes 0x00020001.
uint32_t Rotl16(uint32_t v) { return (v << 16) | (v >> 16); }

// Inverse of an odd number modulo 2^32, by Newton's iteration.
uint32_t Inverse(uint32_t a) {
    // Starting from x = a is correct to 3 bits for odd a, since a*a is 1 mod 8. Each step doubles
    // the correct low bits, so five steps reach 96, which covers all 32.
    uint32_t x = a;
    for (int i = 0; i < 5; i++) x *= 2u - a * x;
    return x;
}

// From state 0xDEADBEEF and step 0, the first output is step 0x9E3779B9 plus the rotated state
// 0x4DFC1C01, giving 0xEC3395BA. The step grows by 0x9E3779B9 with each draw.
TEST(RandNextTest, FirstThreeValuesFromTheInitialState) {
    DestPool_Rand() = {0xDEADBEEF, 0};
    Totals.udp.bytes = 0;
    EXPECT_EQ(DestPool_Random(), 0xEC3395BAu);
    EXPECT_EQ(DestPool_Rand().state, 0x1C014DFCu);
    EXPECT_EQ(DestPool_Rand().step, 0x9E3779B9u);
    EXPECT_EQ(DestPool_Random(), 0x68F512ABu);
    EXPECT_EQ(DestPool_Random(), 0xD3ED99B7u);
}

// Whole millions of received bytes leave the output unchanged, per these expectations; only the
// part beyond them is added.
TEST(RandNextTest, ReceivedRemainderIsAddedToTheResultOnly) {
    const uint32_t base[] = {0xEC3395BAu, 0x68F512ABu, 0xD3ED99B7u};
    for (uint32_t remainder : {1u, 4242u, 999999u}) {
        SCOPED_TRACE(remainder);
        DestPool_Rand() = {0xDEADBEEF, 0};
        Totals.udp.bytes = 7000000 + remainder;
        for (uint32_t b : base) EXPECT_EQ(DestPool_Random(), b + remainder);
        // The generator's own state does not see the remainder.
        EXPECT_EQ(DestPool_Rand().state, 0x2C8CF947u);
        EXPECT_EQ(DestPool_Rand().step, 3u * 0x9E3779B9u);
    }
    Totals.udp.bytes = 0;
}

// Each case seeds a state that the generator's multiply-and-add by 1103515245 and 12345 turns into
// the raw product x. The test then checks the reduction and the output built from it.
TEST(RandNextTest, StateIsReducedModulo2147483647) {
    // x is the raw product; the state keeps x mod 0x7FFFFFFF.
    const struct {
        uint32_t x;
        uint32_t state;
    } cases[] = {
        {0u, 0u},
        {0x7FFFFFFEu, 0x7FFFFFFEu},
        {0x7FFFFFFFu, 0u},
        {0x80000000u, 1u},
        {0xFFFFFFFDu, 0x7FFFFFFEu},
        {0xFFFFFFFEu, 0u},
        {0xFFFFFFFFu, 1u},
    };
    Totals.udp.bytes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        // Multiplying by the inverse undoes the generator's multiplier, so that a*s + 12345 equals
        // x modulo 2^32.
        DestPool_Rand() = {(c.x - 12345u) * Inverse(1103515245u), 0x10u};
        // The output is the new step plus the rotated state: 0x10 + 0x9E3779B9 + Rotl16(state).
        EXPECT_EQ(DestPool_Random(), 0x10u + 0x9E3779B9u + Rotl16(c.state));
        EXPECT_EQ(DestPool_Rand().state, c.state);
    }
}

class DestPoolTest : public ::testing::Test {
protected:
    // Every test starts from reset global state with a pool of five descriptors.
    void SetUp() override {
        ResetDaemonState();
        Settings.maxopen = 5;
        DestPool_Init();
    }

    void TearDown() override { ReleaseDestinations(); }

    // A new source admitted as the receive loop does it; without its directory the open fails.
    Dest* Admit(const std::string& addr, bool with_dir = true) {
        if (with_dir) mkdir(addr.c_str(), 0777);
        Dest* d = DestPool_Take();
        OpenDest(d, Ip(addr.c_str()));
        return d;
    }

    static std::vector<Dest*> Used() {
        // A copy of the in-use part of usedlist, in the order the entries were taken.
        return {DestPool_State().usedlist.begin(), DestPool_State().usedlist.begin() + DestPool_State().usedcount};
    }

    InTempDir dir_;
};

// Take pops from the end of the free list and appends to the used list, so the used list is the
// free list reversed.
TEST_F(DestPoolTest, TakeHandsOutTheLastFreeDescriptorFirst) {
    for (int32_t maxopen : {5, 50, 1000}) {
        SCOPED_TRACE(maxopen);
        Settings.maxopen = maxopen;
        DestPool_Init();
        ASSERT_EQ(DestPool_State().freecount, maxopen);
        ASSERT_EQ(DestPool_State().usedcount, 0);
        const std::vector<Dest*> free(DestPool_State().freelist.begin(), DestPool_State().freelist.begin() + maxopen);
        EXPECT_EQ(std::set<Dest*>(free.begin(), free.end()).size(), static_cast<size_t>(maxopen));
        EXPECT_EQ(std::count(free.begin(), free.end(), nullptr), 0);
        for (int32_t i = 0; i < maxopen; i++) {
            EXPECT_EQ(DestPool_Take(), free[maxopen - 1 - i]) << "take " << i;
            EXPECT_EQ(DestPool_State().usedlist[i], free[maxopen - 1 - i]);
            EXPECT_EQ(DestPool_State().usedcount, i + 1);
            EXPECT_EQ(DestPool_State().freecount, maxopen - 1 - i);
        }
        // Nothing was opened, so nothing to close.
        DestPool_State().usedcount = 0;
    }
}

TEST_F(DestPoolTest, EvictionPicksAtRandomPreferringFailedDescriptors) {
    // Fresh generator, remainder 0: the draws pick entries 2, 3, 4 in turn.
    const struct {
        const char* name;
        std::set<int> failed;
        int victim;
        uint32_t draws;
    } cases[] = {
        {"all open: third pick", {}, 4, 3},
        {"entry 2 failed: first pick", {2}, 2, 1},
        {"entry 3 failed: second pick", {3}, 3, 2},
        {"entry 4 failed: third pick", {4}, 4, 3},
        {"entries never picked failed", {0, 1}, 4, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseDestinations();
        DestPool_Init();
        // Sources of their own per case, so no directory is left from another.
        const std::string net = "10.0." + std::to_string(++n) + ".";
        for (int i = 0; i < 5; i++) {
            // The entries listed in failed are admitted without their directory, so their open
            // fails.
            Dest* d = Admit(net + std::to_string(i + 1), c.failed.count(i) == 0);
            if (Dest_IsOpen(d)) PutRecord(d, TEST_STAMP, "before");
        }
        const std::vector<Dest*> used = Used();
        Dest* expected = used[c.victim];
        const bool was_open = Dest_IsOpen(expected);
        const Addr victim_addr = expected->addr;
        // Reseeding makes every case draw the same sequence of entries.
        DestPool_Rand() = {0xDEADBEEF, 0};
        Totals.udp.bytes = 0;
        Settings.verbose = 1;

        Dest* victim = nullptr;
        std::string out = CaptureStdout([&] { victim = DestPool_Take(); });
        Settings.verbose = 0;

        EXPECT_EQ(victim, expected);
        EXPECT_EQ(DestPool_Rand().step, c.draws * 0x9E3779B9u);
        // FORCECLOSE is printed only when the victim still had an open file.
        EXPECT_EQ(out, was_open ? "FORCECLOSE " + net + std::to_string(c.victim + 1) + "\n" : "");
        // The victim keeps its entry; its source has no descriptor any more.
        EXPECT_EQ(Used(), used);
        EXPECT_EQ(DestPool_State().freecount, 0);
        EXPECT_EQ(DestHash_Find(victim_addr), nullptr);
        EXPECT_FALSE(Dest_IsOpen(victim));
        EXPECT_EQ(victim->buffer, nullptr);
        for (Dest* d : used) {
            if (d != victim) {
                EXPECT_EQ(DestHash_Find(d->addr), d);
            }
        }
        if (was_open) {
            // The record written before the eviction reaches the file when the eviction closes it.
            EXPECT_EQ(ReadFile(SourcePath(IpText(victim_addr))),
                      std::string(TEST_STAMP) + " " + IpText(victim_addr) + " before\n");
        }

        // Handed to the new source, it is bound in the victim's place.
        const std::string newcomer = net + "6";
        mkdir(newcomer.c_str(), 0777);
        // The evicted entry must open for the newcomer without going back through the free list.
        ASSERT_TRUE(OpenDest(victim, Ip(newcomer.c_str())));
        EXPECT_EQ(DestHash_Find(Ip(newcomer.c_str())), victim);
        EXPECT_EQ(Used()[c.victim], victim);
    }
}

TEST_F(DestPoolTest, ManyNewSourcesKeepPoolAndTableConsistent) {
    std::vector<Addr> admitted;
    // Every third source has no directory, and the byte count varies the remainder added to each
    // draw, so evictions land on varied entries.
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE(i);
        std::string addr = "10.0.1." + std::to_string(i);
        Totals.udp.bytes = static_cast<uint32_t>(i * 7919 % 1000000);
        Admit(addr, i % 3 != 0);
        admitted.push_back(Ip(addr.c_str()));

        // The used and free counts always add up to five, and the table holds exactly the used
        // entries, including those whose open failed.
        ASSERT_EQ(DestPool_State().usedcount + DestPool_State().freecount, 5);
        ASSERT_EQ(DestPool_State().usedcount, std::min(i + 1, 5));
        std::set<Dest*> used;
        for (Dest* d : Used()) {
            used.insert(d);
            EXPECT_EQ(DestHash_Find(d->addr), d);
        }
        ASSERT_EQ(used.size(), static_cast<size_t>(DestPool_State().usedcount));
        int occupied = 0;
        for (Dest* d : DestHash_Slots()) {
            if (d == nullptr) continue;
            occupied++;
            EXPECT_EQ(used.count(d), 1u);
        }
        EXPECT_EQ(occupied, DestPool_State().usedcount);
        // The newest source always has its descriptor.
        EXPECT_NE(DestHash_Find(admitted.back()), nullptr);
        int found = 0;
        // Exactly usedcount of all admitted sources remain findable; the others lost their
        // descriptor to an eviction.
        for (const Addr& ip : admitted) found += DestHash_Find(ip) != nullptr;
        EXPECT_EQ(found, DestPool_State().usedcount);
    }
    Totals.udp.bytes = 0;
}

TEST_F(DestPoolTest, CloseAllClosesLastTakenFirstAndFreesInThatOrder) {
    const std::vector<Dest*> initial(DestPool_State().freelist.begin(), DestPool_State().freelist.begin() + 5);
    Dest* a = Admit("10.0.0.1");
    Dest* b = Admit("10.0.0.2", false);
    Dest* c = Admit("10.0.0.3");
    PutRecord(a, TEST_STAMP, "to a");
    PutRecord(c, TEST_STAMP, "to c");
    Settings.verbose = 1;
    std::string out = CaptureStdout(DestPool_CloseAll);
    Settings.verbose = 0;

    // Sources are closed newest first. Source b never opened a file, yet it is still reported.
    EXPECT_EQ(out, "CLOSE 10.0.0.3\nCLOSE 10.0.0.2\nCLOSE 10.0.0.1\n");
    EXPECT_EQ(DestPool_State().usedcount, 0);
    EXPECT_EQ(DestPool_State().freecount, 5);
    for (Dest* d : {a, b, c}) {
        EXPECT_EQ(DestHash_Find(d->addr), nullptr);
        EXPECT_FALSE(Dest_IsOpen(d));
        EXPECT_EQ(d->buffer, nullptr);
    }
    EXPECT_EQ(ReadFile(SourcePath("10.0.0.1")), std::string(TEST_STAMP) + " 10.0.0.1 to a\n");
    EXPECT_EQ(ReadFile(SourcePath("10.0.0.3")), std::string(TEST_STAMP) + " 10.0.0.3 to c\n");

    // The first taken comes back first, then the rest of the free list.
    const std::vector<Dest*> order = {a, b, c, initial[1], initial[0]};
    // Closing pushed c, b and a onto the remaining free entries initial[0] and initial[1], so a is
    // popped first.
    for (Dest* want : order) EXPECT_EQ(DestPool_Take(), want);
    // Nothing taken here was opened, so the count is cleared before teardown.
    DestPool_State().usedcount = 0;
}

TEST_F(DestPoolTest, CloseAllWithNothingInUseDoesNothing) {
    const std::vector<Dest*> free(DestPool_State().freelist.begin(), DestPool_State().freelist.begin() + 5);
    Settings.verbose = 1;
    EXPECT_EQ(CaptureStdout(DestPool_CloseAll), "");
    Settings.verbose = 0;
    EXPECT_EQ(DestPool_State().usedcount, 0);
    EXPECT_EQ(DestPool_State().freecount, 5);
    // The free list keeps its order when there is nothing to close.
    EXPECT_EQ(std::vector<Dest*>(DestPool_State().freelist.begin(), DestPool_State().freelist.begin() + 5), free);
}

TEST_F(DestPoolTest, EvictionWithNothingInUseIsFatal) {
    const std::string msg = "INTERNAL BROKENNESS: DestPool_Evict: every descriptor is free, yet none could be taken";
    const struct {
        const char* name;
        std::function<void()> fn;
    } cases[] = {
        {"evict from an idle pool", [] { DestPool_Evict(); }},
        {"take from an empty pool",
         [] {
             // With a pool of size zero, Take finds nothing free and has to evict from a pool that
             // has nothing in use.
             Settings.maxopen = 0;
             DestPool_Init();
             DestPool_Take();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fatal path ends the process, so each case runs in a child. The child must exit with
        // status 1, with the stamped message on stderr and the program-prefixed message on stdout.
        ChildResult r = RunInChild(c.fn);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(TEST_STAMP) + " fatal: " + msg + "\n");
        EXPECT_EQ(r.out, "corvashenmir fatal: " + msg + "\n");
    }
}

}  // namespace
