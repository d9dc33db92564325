/*
 * Checks the flamegraph layout step. parse_folded_line splits a folded line into its stack and a
 * non-negative decimal count, and rejects bad lines. lay_out merges stacks frame by frame under a
 * root and reports totals and depths.
 */
#include "flamegraph/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::flamegraph::render {
namespace {

TEST(FlamegraphLayout, FoldedLineTable) {
    struct Case {
        std::string line;
        bool ok;
        std::string stack;
        double count;
    };
    // The count follows the last run of spaces or tabs and may be a plain decimal with an optional
    // fractional part ("5." and ".5" are accepted). A sign, exponent, nan, a lone dot, a missing
    // count or an empty stack make the line invalid; a trailing "\r\n" is trimmed.
    const Case cases[] = {
        {"a;b;c 12", true, "a;b;c", 12},
        {"file.py:3 (main);\xE2\xA0\x80x\xE1\x8B\xA4=\xE1\x8B\xA4"
         "1 7",
         true,
         "file.py:3 (main);\xE2\xA0\x80x\xE1\x8B\xA4=\xE1\x8B\xA4"
         "1",
         7},
        {"frame with blanks 3\r\n", true, "frame with blanks", 3},
        {"a;b  \t 2.5", true, "a;b", 2.5},
        {"a 0", true, "a", 0},
        {"a 18446744073709551615", true, "a", 18446744073709551615.0},
        {"a 5.", true, "a", 5},
        {"a .5", true, "a", 0.5},
        {"No data available, perhaps the job used too little memory 1", true,
         "No data available, perhaps the job used too little memory", 1},
        {"a", false, "", 0},
        {"a -3", false, "", 0},
        {"a 1e3", false, "", 0},
        {"a 1.2.3", false, "", 0},
        {"a nan", false, "", 0},
        {"a .", false, "", 0},
        {" 4", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string_view stack;
        double count = -1;
        // The stack and count are compared only for valid lines; for rejected lines the outputs
        // are not checked.
        EXPECT_EQ(parse_folded_line(c.line, stack, count), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(stack, c.stack) << c.line;
            EXPECT_EQ(count, c.count) << c.line;
        }
    }
}

TEST(FlamegraphLayout, EmptyFramesAndDuplicatesMergeByPosition) {
    const std::vector<std::string> lines = {"a;;b 1", "a;;b 2", "a 3"};
    // Totals: 1 + 2 + 3 = 6. The two identical "a;;b" lines merge into one path of weight 3.
    Layout layout = lay_out(lines, {});
    EXPECT_EQ(layout.total, 6);
    EXPECT_EQ(layout.ignored_lines, 0u);
    // all, a, "", b: equal stacks merge into one frame each.
    ASSERT_EQ(layout.frames.size(), 4u);
    // Frame 0 is the root, so "a" at index 1 spans all 6 (3 from "a;;b" plus 3 of its own).
    EXPECT_EQ(layout.frames[1].name, "a");
    EXPECT_EQ(layout.frames[1].end - layout.frames[1].start, 6);
    // An empty frame name is kept as a frame of its own at depth 2 instead of being dropped.
    EXPECT_EQ(layout.frames[2].name, "");
    EXPECT_EQ(layout.frames[3].name, "b");
    // Depth counts from the root at 0: a is 1, "" is 2 and b is 3; b's width is 1 + 2 = 3.
    EXPECT_EQ(layout.frames[3].depth, 3u);
    EXPECT_EQ(layout.frames[3].end - layout.frames[3].start, 3);
}

}  // namespace
}  // namespace quorvex::flamegraph::render
