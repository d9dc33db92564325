/*
 * Checks escape_markup and append_escaped_markup against one table. Markup characters, tab,
 * newline and carriage return become character references, and valid multibyte UTF-8 passes
 * through. Control bytes and malformed or noncharacter sequences become replacement bytes.
 */
#include "util/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvex::util {
namespace {

TEST(EscapeMarkup, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#x27;f"},
        {"tab\tnl\ncr\r", "tab&#9;nl&#10;cr&#13;"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"\x1b[31m", "\xEF\xBF\xBD[31m"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x9F\xB2 \xF0\x9F\x94\xA5",
         "\xC3\xA9t\xC3\xA9 \xE2\x9F\xB2 \xF0\x9F\x94\xA5"},
        {"lone \x80 continuation", "lone \xEF\xBF\xBD continuation"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x9F", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nonchar \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD"},
        {"]]>", "]]&gt;"},
    };
    for (const Case& c : cases) {
        // A non-empty prefix shows that the append form keeps what the string already held.
        std::string out = "prefix:";
        append_escaped_markup(out, c.in);
        EXPECT_EQ(out, "prefix:" + c.out) << c.in;
        EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace quorvex::util
