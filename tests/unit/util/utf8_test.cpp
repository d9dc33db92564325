#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvex {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(kReplacement);
    return out;
}

TEST(Utf8Lossy, KeepsWellFormedText) {
    for (std::string_view text : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"}) {
        EXPECT_EQ(utf8_lossy(text), text);
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string_view bytes;
        std::string expected;
    };
    const Case cases[] = {
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d"},
        {"\xC0\xAF", replaced(2)},          // overlong: neither byte starts a sequence
        {"\xE0\x80\x80", replaced(3)},      // overlong three-byte form
        {"\xED\xA0\x80", replaced(3)},      // surrogate
        {"\xF4\x90\x80\x80", replaced(4)},  // above U+10FFFF
        {"\xF5", replaced(1)},              // not a lead byte
        {"\xF0\x9F\x98", replaced(1)},      // truncated at the end
        {"x\xE2\x82", "x" + replaced(1)},   // truncated after text
        {"\xE2\x82x", replaced(1) + "x"},   // interrupted by ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
    }
}

}  // namespace
// A path in a message: not UTF-8 is replaced, control characters are escaped, so that no path
// splits or garbles the line that shows it; everything else is as it is.
TEST(ShownPath, EscapesControlCharactersAndReplacesWhatIsNotUtf8) {
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"/tmp/caf\xc3\xa9 out", "/tmp/caf\xc3\xa9 out"},
        {"/tmp/out\nnext", "/tmp/out\\nnext"},
        {"/tmp/a\tb\rc", "/tmp/a\\tb\\rc"},
        {"/tmp/\x1b[31mred", "/tmp/\\x1b[31mred"},
        {"/tmp/\x7f\xc2\x85", "/tmp/\\x7f\\x85"},
        {"/tmp/caf\xe9", "/tmp/caf\xef\xbf\xbd"},
        {"/tmp/back\\slash", "/tmp/back\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_path(std::filesystem::path(c.path)), c.shown) << c.path;
    }
}

}  // namespace quorvex
