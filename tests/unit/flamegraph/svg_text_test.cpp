#include "flamegraph/svg_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvex::flamegraph::render {
namespace {

TEST(FlamegraphText, FitTextTable) {
    // 10 px per column: a W px frame has room for floor((W - 6) / 10) columns.
    struct Case {
        std::string name;
        double width;
        std::string label;
    };
    const Case cases[] = {
        {"abcdef", 66, "abcdef"},   // exactly 6 columns
        {"abcdefg", 66, "abcd.."},  // one too many: cut to 4 + ".."
        {"abcdefg", 36, "a.."},     // 3 columns: the shortest cut label
        {"abc", 36, "abc"},         // fits whole even where a cut would not
        {"abcdefg", 35.9, ""},      // fewer than 3 columns: no label
        {"", 500, ""},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 46,
         "\xC3\xA9\xC3\xA9.."},  // code points, not bytes
        {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2", 66,
         "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2"},  // wide: 2 columns each
        {"\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2x", 66, "\xE6\xBC\xA2\xE5\xAD\x97.."},
        {"a\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2", 66,
         "a\xE6\xBC\xA2.."},  // the wide one that would overflow stays out
        {"ab\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5", 66, "ab\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5"},
        {"bad\xff\xff\xff\xffz", 66, "bad\xff.."},
        {"abcdefg", -5, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_text(c.name, c.width, 10.0), c.label) << c.name << " @ " << c.width;
}

}  // namespace
}  // namespace quorvex::flamegraph::render
