/*
 * Checks parse_frame_attributes, which reads text of one label per line followed by tab-separated
 * name=value pairs into a FrameAttributeMap from label to class and style. The good case shows
 * blank lines skipped, "\r\n" endings and quotes stripped, and repeated labels merged with their
 * classes joined by spaces. The bad cases show each error naming its line number and the exact
 * problem.
 */
#include <gtest/gtest.h>

#include <string>

#include "flamegraph/render_options.h"

namespace quorvex::flamegraph::render {
namespace {

TEST(FlamegraphAttributes, ParsesTheStatusClassText) {
    // The shape the runtime pictures hand over: one label per line, a tab, class=...
    const std::string text =
        "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7\tclass=unstarted-frame\n"
        "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
        "\xE2\xA7\x97 Waiting \xE2\xA7\x97\tclass=waiting-frame\n"
        "\n"
        "quoted\tclass=\"a b\"\tstyle=\"opacity:0.3\"\r\n"
        "quoted\tclass=c\n"
        "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA\tclass=dead-frame\n";
    // The two "quoted" lines merge: class "a b" then c gives "a b c", and the style from the first
    // line is kept.
    auto parsed = parse_frame_attributes(text);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    const FrameAttributeMap expected = {
        {"\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7", {"unstarted-frame", ""}},
        {"\xE2\x9E\xA4 CPU \xE2\x9E\xA4", {"running-frame", ""}},
        {"\xE2\xA7\x97 Waiting \xE2\xA7\x97", {"waiting-frame", ""}},
        {"quoted", {"a b c", "opacity:0.3"}},
        {"\xE2\x96\xAA (Finished thread) \xE2\x96\xAA", {"dead-frame", ""}},
    };
    EXPECT_EQ(*parsed, expected);
    // Empty input is not an error; it yields an empty map.
    EXPECT_TRUE(parse_frame_attributes("")->empty());
}

TEST(FlamegraphAttributes, RejectsMalformedLinesNamingThem) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Lines are numbered from 1; an empty label fails like a missing tab, a pair without "=" is
    // quoted back, only known names pass (onclick is refused), and a trailing tab yields an empty
    // pair.
    const Case cases[] = {
        {"ok\tclass=a\nno tab here\n",
         "Invalid frame attribute on line 2: expected a label, a tab and name=value"},
        {"\tclass=a", "Invalid frame attribute on line 1: expected a label, a tab and name=value"},
        {"label\tclass", "Invalid frame attribute on line 1: expected name=value, found \"class\""},
        {"label\tonclick=alert(1)",
         "Invalid frame attribute on line 1: unknown attribute \"onclick\""},
        {"label\tclass=a\t", "Invalid frame attribute on line 1: expected name=value, found \"\""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_frame_attributes(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().chain(), c.message);
    }
}

}  // namespace
}  // namespace quorvex::flamegraph::render
