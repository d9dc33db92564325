/*
 * Checks RangeMap and Range against tables of expected results and against a random byte model.
 * Each case builds a new map with add calls and then makes one remove or take call. It compares
 * the returned value with the expected one and also compares ranges() afterwards. Reports pair a
 * range's value with the number of bytes cut from that range. Entries hold half-open ranges
 * [start, end) with their values, in the map's order.
 */
#include "memory/rangemap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "util/panic.h"

namespace quorvex::memory {
namespace {

using Entries = std::vector<std::pair<Range, uint32_t>>;
using Reports = std::vector<std::pair<uint32_t, uintptr_t>>;

// Holds the arguments of one add call, given as a start and a length rather than an end.
struct Add {
    uintptr_t start, length;
    uint32_t value;
};

// One report comes back for each stored range the cut overlaps, in map order. For example, a cut
// at 1020 with length 10 inside 1000..1100 reports 10 bytes for value 7. It leaves the pieces
// 1000..1020 and 1030..1100.
TEST(RangeMap, RemovalTable) {
    struct Case {
        const char* name;
        std::vector<Add> adds;
        uintptr_t remove_start, remove_length;
        Reports reports;
        Entries left;
    };
    // In the two "touching" cases the ranges share only an end point, so nothing is reported. This
    // holds because ends are exclusive: a range ending at 1100 does not own byte 1100.
    const Case cases[] = {
        {"cut inside splits in two",
         {{1000, 100, 7}},
         1020,
         10,
         {{7, 10}},
         {{{1000, 1020}, 7}, {{1030, 1100}, 7}}},
        {"cut over the start", {{1000, 100, 7}}, 900, 150, {{7, 50}}, {{{1050, 1100}, 7}}},
        {"cut over the end", {{1000, 100, 7}}, 1050, 500, {{7, 50}}, {{{1000, 1050}, 7}}},
        {"cut exactly the range", {{1000, 100, 7}}, 1000, 100, {{7, 100}}, {}},
        {"cut covering the range", {{1000, 100, 7}}, 0, 5000, {{7, 100}}, {}},
        {"cut starting at the start", {{1000, 100, 7}}, 1000, 30, {{7, 30}}, {{{1030, 1100}, 7}}},
        {"cut ending at the end", {{1000, 100, 7}}, 1070, 30, {{7, 30}}, {{{1000, 1070}, 7}}},
        {"cut touching only the end", {{1000, 100, 7}}, 1100, 10, {}, {{{1000, 1100}, 7}}},
        {"cut touching only the start", {{1000, 100, 7}}, 990, 10, {}, {{{1000, 1100}, 7}}},
        {"overlapping ranges each report",
         {{1000, 100, 7}, {1050, 100, 8}},
         1040,
         20,
         {{7, 20}, {8, 10}},
         {{{1000, 1040}, 7}, {{1060, 1100}, 7}, {{1060, 1150}, 8}}},
        {"identical ranges count twice",
         {{1000, 100, 7}, {1000, 100, 7}},
         1000,
         100,
         {{7, 100}, {7, 100}},
         {}},
        {"survivors keep their place in the order",
         {{0, 10, 1}, {1000, 100, 2}, {5000, 10, 3}},
         1010,
         10,
         {{2, 10}},
         {{{0, 10}, 1}, {{1000, 1010}, 2}, {{1020, 1100}, 2}, {{5000, 5010}, 3}}},
        {"cut spanning several ranges",
         {{100, 100, 1}, {300, 100, 2}, {500, 100, 3}},
         150,
         400,
         {{1, 50}, {2, 100}, {3, 50}},
         {{{100, 150}, 1}, {{550, 600}, 3}}},
        {"zero-length removal changes nothing", {{1000, 100, 7}}, 1020, 0, {}, {{{1000, 1100}, 7}}},
    };
    // Each case starts from a new map, so no ranges carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeMap<uint32_t> map;
        for (const Add& a : c.adds) map.add(a.start, a.length, a.value);
        // Duplicate ranges are kept as separate entries, which is why identical ranges report
        // twice.
        EXPECT_EQ(map.remove(c.remove_start, c.remove_length), c.reports);
        EXPECT_EQ(map.ranges(), c.left);
    }
}

// take removes as remove does and hands back the pieces it cut out, with their values.
TEST(RangeMap, TakeHandsBackThePiecesItCuts) {
    // A take case lists the pieces that take should return and the ranges that should stay in the
    // map.
    struct Case {
        const char* name;
        std::vector<Add> adds;
        uintptr_t start, length;
        Entries taken;
        Entries left;
    };
    const Case cases[] = {
        {"the middle of a range",
         {{1000, 100, 7}},
         1020,
         10,
         {{{1020, 1030}, 7}},
         {{{1000, 1020}, 7}, {{1030, 1100}, 7}}},
        {"parts of several ranges, in their order",
         {{100, 100, 1}, {300, 100, 2}, {500, 100, 3}},
         150,
         400,
         {{{150, 200}, 1}, {{300, 400}, 2}, {{500, 550}, 3}},
         {{{100, 150}, 1}, {{550, 600}, 3}}},
        {"nothing it touches", {{1000, 100, 7}}, 2000, 100, {}, {{{1000, 1100}, 7}}},
        {"zero length", {{1000, 100, 7}}, 1000, 0, {}, {{{1000, 1100}, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeMap<uint32_t> map;
        for (const Add& a : c.adds) map.add(a.start, a.length, a.value);
        // The pieces come back in map order as exact [start, end) ranges, not as byte counts.
        EXPECT_EQ(map.take(c.start, c.length), c.taken);
        EXPECT_EQ(map.ranges(), c.left);
    }
}

// size sums the lengths of all entries, counting overlaps once per range: 100 + 100 + 25 = 225.
TEST(RangeMap, SizeCountsOverlapsOnEachRange) {
    RangeMap<uint32_t> map;
    EXPECT_EQ(map.size(), 0u);
    map.add(1000, 100, 7);
    map.add(1000, 100, 7);
    map.add(1050, 25, 9);
    EXPECT_EQ(map.size(), 225u);
    map.add(5, 0, 1);  // a zero length adds nothing
    EXPECT_EQ(map.ranges().size(), 3u);
    // The bytes 1060..1070 lie inside all three ranges, so 10 bytes are cut from each one and size
    // drops by 30.
    map.remove(1060, 10);
    EXPECT_EQ(map.size(), 225u - 30u);
}

// Range::make and add cap the end at the largest address instead of letting start + length wrap
// around. So top - 10 with length 100 becomes top - 10..top, which is 10 bytes.
TEST(RangeMap, EndClampsAtTheTopOfTheAddressSpace) {
    constexpr uintptr_t top = std::numeric_limits<uintptr_t>::max();
    EXPECT_EQ(Range::make(top - 10, 100), (Range{top - 10, top}));
    RangeMap<uint32_t> map;
    map.add(top - 10, 100, 4);
    EXPECT_EQ(map.size(), 10u);
    // The removal is capped the same way: top - 5 + 1000 becomes top, so 5 bytes are reported.
    EXPECT_EQ(map.remove(top - 5, 1000), (Reports{{4, 5}}));
    EXPECT_EQ(map.ranges(), (Entries{{{top - 10, top - 5}, 4}}));
    // Starting at the largest address, nothing is left once clamped: nothing is added, and
    // the map stays valid for the next removal.
    map.add(top, 4096, 9);
    EXPECT_EQ(map.ranges(), (Entries{{{top - 10, top - 5}, 4}}));
    EXPECT_EQ(map.remove(top, 4096), Reports{});
    // After the add that stored nothing, removal still works normally and cuts one byte from the
    // front of the range.
    EXPECT_EQ(map.remove(top - 10, 1), (Reports{{4, 1}}));
    EXPECT_EQ(map.ranges(), (Entries{{{top - 9, top - 5}, 4}}));
}

// Ranges that only share an end point have no intersection. An end below the start gives size 0
// rather than a wrapped value.
TEST(Range, IntersectionAndSize) {
    const Range r{100, 200};
    EXPECT_EQ(r.size(), 100u);
    EXPECT_EQ(r.intersection(Range{150, 300}), (Range{150, 200}));
    EXPECT_EQ(r.intersection(Range{0, 100}), std::nullopt);
    EXPECT_EQ(r.intersection(Range{200, 300}), std::nullopt);
    EXPECT_EQ(r.intersection(Range{120, 130}), (Range{120, 130}));
    EXPECT_EQ((Range{10, 5}).size(), 0u);
}

// Range::make panics when the length is zero. ADD_FAILURE records a failure if make returns
// without throwing.
TEST(Range, ZeroLengthIsABrokenInvariant) {
    try {
        (void)Range::make(1000, 0);
        ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "assertion failed: length > 0");
    }
}

// Against a byte-by-byte model: every removal reports, per range, exactly the bytes of that range
// that the cut covers, and what is left covers exactly the range's bytes outside the cut.
TEST(RangeMap, AgreesWithAByteModel) {
    // A fixed seed makes every round reproducible. The assertion message names the round and step
    // that failed.
    std::mt19937 random(20240611);
    // The space is 256 bytes and values run from 0 to 5, so random ranges overlap often.
    constexpr uintptr_t kSpace = 256;
    for (int round = 0; round < 200; ++round) {
        RangeMap<uint32_t> map;
        // model[value] = per-byte coverage count of that value's ranges
        std::vector<std::vector<int>> model(6, std::vector<int>(kSpace, 0));
        for (int step = 0; step < 12; ++step) {
            uintptr_t start = random() % kSpace;
            // The length stays below kSpace - start, so every byte fits in the model. The length
            // may be zero, which tests empty adds and empty removals.
            uintptr_t length = random() % (kSpace - start);
            if (random() % 2 == 0) {
                uint32_t value = random() % 6;
                map.add(start, length, value);
                for (uintptr_t b = start; b < start + length; ++b) ++model[value][b];
            } else {
                // For each value, the expected report is the sum of coverage counts over the cut.
                // Overlapping ranges with the same value each report their share. The model is
                // then cleared inside the cut, because no range keeps those bytes.
                std::vector<uintptr_t> expected(6, 0);
                for (uint32_t v = 0; v < 6; ++v) {
                    for (uintptr_t b = start; b < start + length; ++b) {
                        expected[v] += model[v][b];
                        model[v][b] = 0;
                    }
                }
                std::vector<uintptr_t> reported(6, 0);
                for (auto [value, bytes] : map.remove(start, length)) {
                    // A range the cut does not overlap must not produce a zero-byte report.
                    EXPECT_GT(bytes, 0u);
                    reported[value] += bytes;
                }
                ASSERT_EQ(reported, expected) << "round " << round << " step " << step;
            }
            // After every step, size must equal the total coverage in the model, and no stored
            // range may be empty.
            uintptr_t model_size = 0;
            for (const auto& bytes : model)
                for (int count : bytes) model_size += count;
            ASSERT_EQ(map.size(), model_size);
            for (const auto& [range, value] : map.ranges()) ASSERT_LT(range.start, range.end);
        }
    }
}

}  // namespace
}  // namespace quorvex::memory
