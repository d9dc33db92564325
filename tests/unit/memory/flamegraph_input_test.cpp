#include "memory/flamegraph_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "util/hashmap.h"

namespace quorvex::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using Pairs = std::vector<std::pair<size_t, size_t>>;

// Keys 0, 1, 2, ... with the given counts.
Pairs numbered(const std::vector<size_t>& counts) {
    Pairs pairs;
    for (size_t i = 0; i < counts.size(); ++i) pairs.emplace_back(i, counts[i]);
    return pairs;
}

std::vector<size_t> repeat(size_t count, size_t times) { return std::vector<size_t>(times, count); }

std::vector<size_t> concat(std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

uint64_t sum(const std::vector<size_t>& counts) {
    uint64_t total = 0;
    for (size_t c : counts) total += c;
    return total;
}

TEST(FilterToUsefulCallstacks, KeepsTheBiggestUntilTheyExplainNinetyNinePercent) {
    struct Case {
        const char* what;
        std::vector<size_t> counts;
        size_t expected_kept;
    } cases[] = {
        {"empty", {}, 0},
        {"zeros only", {0, 0, 0}, 0},
        {"threshold 148 passed by the 149th of 150", repeat(1, 150), 149},
        {"at most 100 non-zero pairs all survive", concat({10000}, repeat(1, 99)), 100},
        {"at least 100 survive once the threshold is passed", concat({10000}, repeat(1, 150)), 100},
        // 9900 + 99 ones is exactly the threshold (9999 of 10100): not past it, so one more.
        {"the threshold must be passed, not reached", concat({9900}, repeat(1, 200)), 101},
        {"never more than 10000", repeat(3, 20000), 10000},
        {"few big pairs", {5, 0, 3, 0}, 2},
        // 150 counts of 2^64 / 150: a total whose 99 % needs more than 64 bits on the way.
        {"a total near the top of 64 bits", repeat(122978293824730344, 150), 149},
    };
    for (const auto& c : cases) {
        const auto kept = filter_to_useful_callstacks(numbered(c.counts), sum(c.counts));
        EXPECT_EQ(kept.size(), c.expected_kept) << c.what;
        for (size_t i = 1; i < kept.size(); ++i) {
            ASSERT_GE(kept[i - 1].second, kept[i].second) << c.what << ": not biggest first";
        }
        for (const auto& [key, count] : kept) {
            ASSERT_NE(count, 0u) << c.what;
            ASSERT_EQ(count, c.counts[key]) << c.what << ": key and count parted";
        }
    }
}

TEST(FilterToUsefulCallstacks, EqualCountsKeepTheirInputOrder) {
    const auto kept = filter_to_useful_callstacks(numbered({3, 5, 0, 3, 5, 1, 3}), 20);
    EXPECT_EQ(kept, (Pairs{{1, 5}, {4, 5}, {0, 3}, {3, 3}, {6, 3}, {5, 1}}));

    // 20000 equal counts: the first 10000 in input order survive.
    const auto capped = filter_to_useful_callstacks(numbered(repeat(2, 20000)), 40000);
    ASSERT_EQ(capped.size(), 10000u);
    for (size_t i = 0; i < capped.size(); ++i) ASSERT_EQ(capped[i].first, i);
}

TEST(FilterToUsefulCallstacks, AcceptsAnyKeyAndPairRange) {
    // The runtime graph passes references to its map's keys, in the map's order; zeros count in
    // the total.
    std::map<std::string, size_t> counts = {{"a", 1}, {"b", 0}, {"c", 7}, {"d", 2}};
    std::vector<std::pair<const std::string*, size_t>> refs;
    for (const auto& [key, count] : counts) refs.emplace_back(&key, count);
    const auto kept = filter_to_useful_callstacks(refs, 10);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(*kept[0].first, "c");
    EXPECT_EQ(*kept[1].first, "d");
    EXPECT_EQ(*kept[2].first, "a");

    // Straight from a map.
    const auto from_map = filter_to_useful_callstacks(counts, 10);
    EXPECT_EQ(from_map,
              (std::vector<std::pair<std::string, size_t>>{{"c", 7}, {"d", 2}, {"a", 1}}));
}

// Source files that do not exist: every line is empty, as the interpreter's line cache gives it.
class NoSourceFiles : public SourceLines {
  public:
    std::string get_source_line(std::string_view, uint32_t) const override { return ""; }
};
const NoSourceFiles kNoSourceFiles;

class Functions : public ReadFunctionLocations {
  public:
    FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const override {
        switch (id.as_u64()) {
            case 1:
                return {"main", "/nonexistent/app.py", "app.py"};
            case 2:
                return {"work", "/nonexistent/lib.py", "lib.py"};
            default:
                return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
        }
    }
};

// Drops the outermost frame and turns bytecode index i into line i / 2, as the system's clean-up
// does with real tables; counts its calls.
class Cleaner : public CallstackCleaner {
  public:
    Callstack cleanup(const Callstack& stack) const override {
        ++calls;
        std::vector<CallSiteId> frames;
        for (size_t i = 1; i < stack.calls.size(); ++i) {
            CallSiteId frame = stack.calls[i];
            if (frame.line_number.is_bytecode_index()) {
                frame.line_number = LineNumberInfo::LineNumber(
                    static_cast<uint32_t>(frame.line_number.bytecode_index() / 2));
            }
            frames.push_back(frame);
        }
        return Callstack::from_vec(std::move(frames));
    }
    mutable int calls = 0;
};

CallSiteId index_at(uint64_t function, int32_t index) {
    return CallSiteId(FunctionId(function), LineNumberInfo::BytecodeIndex(index));
}

TEST(FlamegraphCallstacks, LinesAreCleanedStacksWithTheirCounts) {
    auto counts = util::new_hashmap<Callstack, size_t>();
    counts[Callstack::from_vec({index_at(9, 0), index_at(1, 20), index_at(2, 8)})] = 1234;
    counts[Callstack::from_vec({index_at(9, 0), index_at(2, 6)})] = 5;
    // Cleaning may leave nothing: a stack made only of frames above the entry point.
    counts[Callstack::from_vec({index_at(9, 0)})] = 7;

    auto cleaner = std::make_shared<Cleaner>();
    FlamegraphCallstacks input(counts, std::make_unique<Functions>(), cleaner);

    std::vector<std::string> plain(input.to_lines(false, kNoSourceFiles).begin(),
                                   input.to_lines(false, kNoSourceFiles).end());
    EXPECT_THAT(plain, UnorderedElementsAre("app.py:10 (main);lib.py:4 (work) 1234",
                                            "lib.py:3 (work) 5", "[No Python stack] 7"));

    // With source lines every frame gets a second frame under it (empty here: no such files).
    std::vector<std::string> with_source;
    for (std::string line : input.to_lines(true, kNoSourceFiles))
        with_source.push_back(std::move(line));
    EXPECT_THAT(with_source,
                UnorderedElementsAre("app.py:10 (main);\u2800;lib.py:4 (work);\u2800 1234",
                                     "lib.py:3 (work);\u2800 5", "[No Python stack] 7"));
}

TEST(FlamegraphCallstacks, TextIsMadeOnlyForLinesThatAreRead) {
    auto counts = util::new_hashmap<Callstack, size_t>();
    for (int i = 0; i < 50; ++i) counts[Callstack::from_vec({index_at(9, 0), index_at(1, i)})] = 1;
    Cleaner cleaner;
    FlamegraphCallstacks input(std::move(counts), Functions(), &cleaner);

    auto lines = input.to_lines(false, kNoSourceFiles);
    EXPECT_EQ(cleaner.calls, 0);
    auto it = lines.begin();
    EXPECT_THAT(*it, ::testing::StartsWith("app.py:"));
    EXPECT_EQ(cleaner.calls, 1);
    EXPECT_EQ(std::ranges::distance(lines), 50);
    EXPECT_EQ(cleaner.calls, 1);
}

TEST(FlamegraphCallstacks, EmptyCountsGiveNoLines) {
    Cleaner cleaner;
    FlamegraphCallstacks input(util::new_hashmap<Callstack, size_t>(), Functions(), &cleaner);
    EXPECT_TRUE(input.to_lines(true, kNoSourceFiles).begin() ==
                input.to_lines(true, kNoSourceFiles).end());
    EXPECT_THAT(std::vector<std::string>(input.to_lines(false, kNoSourceFiles).begin(),
                                         input.to_lines(false, kNoSourceFiles).end()),
                ElementsAre());
}

// The stacks a filter left out come last, as one frame that says how many and how much; with
// them the lines add up to the total. Nothing is added when nothing was left out.
TEST(FlamegraphCallstacks, WhatTheFilterLeftOutIsOneLastLine) {
    struct Case {
        size_t other_stacks;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"app.py:10 (main) 4096"}},
        {1, {"app.py:10 (main) 4096", "[1 smaller call stack, 4.0 KiB] 4096"}},
        {6384, {"app.py:10 (main) 4096", "[6384 smaller call stacks, 24.94 MiB] 26148864"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other_stacks);
        auto counts = util::new_hashmap<Callstack, size_t>();
        counts[Callstack::from_vec({index_at(9, 0), index_at(1, 20)})] = 4096;
        Cleaner cleaner;
        const LeftOut left_out{c.other_stacks, c.other_stacks * 4096};
        FlamegraphCallstacks input(std::move(counts), Functions(), &cleaner, left_out);
        for (bool post_processed : {false, true}) {
            std::vector<std::string> lines;
            for (std::string line : input.to_lines(post_processed, kNoSourceFiles)) {
                if (post_processed && line.starts_with("app.py")) line = "app.py:10 (main) 4096";
                lines.push_back(std::move(line));
            }
            EXPECT_EQ(lines, c.expected);
        }
    }

    // Alone: a graph whose every stack was left out (an id without a stack to draw).
    Cleaner cleaner;
    FlamegraphCallstacks only(util::new_hashmap<Callstack, size_t>(), Functions(), &cleaner,
                              LeftOut{2, 300});
    EXPECT_THAT(std::vector<std::string>(only.to_lines(false, kNoSourceFiles).begin(),
                                         only.to_lines(false, kNoSourceFiles).end()),
                ElementsAre("[2 smaller call stacks, 300 bytes] 300"));
}

}  // namespace
}  // namespace quorvex::memory
