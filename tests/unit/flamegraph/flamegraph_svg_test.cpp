#include "flamegraph/flamegraph_svg.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flamegraph/render.h"
#include "svg_dom.h"

namespace quorvex::flamegraph {
namespace {

// Encoded forms that folded stacks carry for source lines, and what the picture shows instead.
const std::string kFullwidthSemicolon = "\xEF\xBC\x9B";
// kEncodedSpace stands for a space inside a source-line frame; post-processing turns each one into
// kNoBreakSpace.
const std::string kEncodedSpace = "\xE1\x8B\xA4";
// kBrailleBlank opens a source-line frame; post-processing deletes it outright.
const std::string kBrailleBlank = "\xE2\xA0\x80";
const std::string kNoBreakSpace = "\xC2\xA0";

// Counts occurrences that may overlap, because each search restarts one byte after the previous
// hit rather than after its end.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A source-line frame as folded stacks carry it: "x = 1;  # c".
const std::string kSourceFrame = kBrailleBlank + "x" + kEncodedSpace + "=" + kEncodedSpace + "1" +
                                 kFullwidthSemicolon + kEncodedSpace + kEncodedSpace + "#" +
                                 kEncodedSpace + "c";
// Two folded lines: a 5-count stack ending in kSourceFrame and a 2-count single frame, so the
// source frame holds 5 of 7 samples.
const std::vector<std::string> kLines = {"prog.py:3 (main);" + kSourceFrame + " 5",
                                         "prog.py:9 (other) 2"};

// Parses the SVG and reports the parser's error text, so a malformed picture fails the test with
// the reason attached.
std::unique_ptr<svgdom::Node> parse_ok(const std::string& svg) {
    std::string error;
    auto root = svgdom::parse(svg, error);
    EXPECT_TRUE(root) << error;
    return root;
}

// With post-processing on, no encoded character may remain, and the source frame's tooltip must
// show the decoded text exactly once.
TEST(FlamegraphSvg, PostProcessingUndoesTheSourceLineEncoding) {
    render::Options options;
    auto svg = get_flamegraph_with_options(kLines, true, options, std::nullopt);
    ASSERT_TRUE(svg) << svg.error().chain();
    EXPECT_EQ(count_of(*svg, kFullwidthSemicolon), 0u);
    EXPECT_EQ(count_of(*svg, kEncodedSpace), 0u);
    EXPECT_EQ(count_of(*svg, kBrailleBlank), 0u);
    const std::string shown = "x" + kNoBreakSpace + "=" + kNoBreakSpace + "1;" + kNoBreakSpace +
                              kNoBreakSpace + "#" + kNoBreakSpace + "c";
    // The percentage is 5 / (5 + 2) = 0.7143, shown as 71.43%; `shown` turns kFullwidthSemicolon
    // into ";" and each kEncodedSpace into kNoBreakSpace, and drops the leading kBrailleBlank.
    EXPECT_EQ(count_of(*svg, "<title>" + shown + " (5 samples, 71.43%)</title>"), 1u) << *svg;
    ASSERT_TRUE(parse_ok(*svg));
    // The output must also satisfy Python's XML parser, so both parsers are checked.
    EXPECT_EQ(svgdom::python_xml_error(*svg), "");
}

// With post-processing off, the output must match render::render byte for byte: placeholder kept,
// subtitle ignored, encodings untouched.
TEST(FlamegraphSvg, WithoutPostProcessingNothingIsReplaced) {
    render::Options options;
    options.subtitle = std::string(kSubtitlePlaceholder);
    auto svg = get_flamegraph_with_options(kLines, false, options, "the subtitle");
    ASSERT_TRUE(svg);
    EXPECT_EQ(count_of(*svg, std::string(kSubtitlePlaceholder)), 1u);
    EXPECT_EQ(count_of(*svg, "the subtitle"), 0u);
    // kSourceFrame holds five kEncodedSpace (after x, after =, two after the semicolon, and after
    // #), so at least five must survive.
    EXPECT_GE(count_of(*svg, kEncodedSpace), 5u);
    EXPECT_GE(count_of(*svg, kBrailleBlank), 1u);
    EXPECT_GE(count_of(*svg, kFullwidthSemicolon), 1u);
    // The same as rendering directly.
    auto direct = render::render(kLines, options);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*svg, *direct);
}

// The placeholder appears in both subtitle and title, so a correct replacement yields two copies
// of the subtitle.
TEST(FlamegraphSvg, SubtitleReplacesEveryPlaceholderVerbatim) {
    render::Options options;
    options.subtitle = std::string(kSubtitlePlaceholder);
    options.title = std::string(kSubtitlePlaceholder) + " in the title";
    const std::string subtitle = "\xE2\x9F\xB2 See <b>the</b> timeline \xE2\x9F\xB2";
    auto svg = get_flamegraph_with_options(kLines, true, options, subtitle);
    ASSERT_TRUE(svg);
    EXPECT_EQ(count_of(*svg, std::string(kSubtitlePlaceholder)), 0u);
    // The markup in the subtitle is inserted raw, not XML-escaped, so "<b>" stays as it is.
    EXPECT_EQ(count_of(*svg, subtitle), 2u);  // unescaped, as given

    // No subtitle argument leaves the placeholder in place.
    auto kept = get_flamegraph_with_options(kLines, true, options, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(count_of(*kept, std::string(kSubtitlePlaceholder)), 2u);
}

// What the post-processing means: the placeholders replaced, then each encoded character in
// turn, every step over the whole text.
std::string replaced_in_turn(std::string text, std::optional<std::string> subtitle) {
    // Scans the original text left to right and never rescans inserted text, so a subtitle that
    // contains the placeholder is not expanded again; later steps do run over the inserted text.
    const auto replace_all = [&](const std::string& from, const std::string& to) {
        std::string out;
        size_t position = 0;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, position)) {
            out += text.substr(position, at - position) + to;
            position = at + from.size();
        }
        text = out + text.substr(position);
    };
    // Placeholders go first, so encoded characters inside the subtitle are decoded by the steps
    // that follow.
    if (subtitle) replace_all(std::string(kSubtitlePlaceholder), *subtitle);
    replace_all(kFullwidthSemicolon, ";");
    replace_all(kEncodedSpace, kNoBreakSpace);
    // Removal comes last, so a kBrailleBlank formed only when two inserted copies meet is still
    // deleted.
    replace_all(kBrailleBlank, "");
    return text;
}

// Each case compares post_process with the step-by-step reference, including empty input, an empty
// subtitle, truncated or overlapping placeholders, and subtitles that are not valid UTF-8 by
// themselves.
TEST(FlamegraphSvg, PostProcessingIsTheReplacementsInTurn) {
    const std::string p(kSubtitlePlaceholder);
    const std::string encoded = kFullwidthSemicolon + kEncodedSpace + kBrailleBlank;
    struct Case {
        std::string text;
        std::optional<std::string> subtitle;
    };
    const Case cases[] = {
        {"", "s"},
        {"plain text, nothing to do", std::nullopt},
        {"a" + encoded + encoded + "b" + kBrailleBlank, std::nullopt},
        {p + "mid" + p + encoded + p, "short"},
        {p + "mid" + p + encoded + p, "a subtitle longer than the placeholder " + encoded},
        {"x" + p + p + "y", ""},
        {"__KOV-SUBTITLE-HERE__KOV-SUBTITLE-HERE__", "S"},  // overlapping: the first one only
        {"_" + p.substr(0, 20) + "_" + kBrailleBlank + "_", "S"},
        {p + encoded, p},  // a subtitle that is itself the placeholder is inserted once
        {p + "text" + p, std::nullopt},
        // Not valid UTF-8: each half of a blank, which the two inserted copies put together.
        {"<" + p + p + ">", "\xA0\x80\xE2"},
        {"<" + p + ">", "\xEF\xBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text) + " with " +
                     ::testing::PrintToString(c.subtitle));
        // Every case must succeed; the error chain is printed if one does not.
        auto done = post_process(c.text, c.subtitle);
        ASSERT_TRUE(done) << done.error().chain();
        EXPECT_EQ(*done, replaced_in_turn(c.text, c.subtitle));
    }
}

// An empty line list fails in the renderer, and bytes that are not valid UTF-8 fail in
// post_process; each error carries its own stage's message.
TEST(FlamegraphSvg, ErrorsCarryTheRenderersOrTheDecodersMessage) {
    auto empty = get_flamegraph_with_options(std::vector<std::string>{}, true, render::Options{},
                                             std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain(), "No stack counts found");
    auto bad = post_process("<svg>\xC3\x28</svg>", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "invalid utf-8 sequence in rendered flamegraph");
}

// A range of string_view and a vector of string must give the same SVG; the second call leaves out
// the subtitle argument and relies on its default.
TEST(FlamegraphSvg, AnyRangeOfLinesIsCollected) {
    const std::string_view views[] = {"a;b 1", "a;c 2"};
    auto from_views = get_flamegraph_with_options(views, false, render::Options{}, std::nullopt);
    auto from_strings = get_flamegraph_with_options(std::vector<std::string>{"a;b 1", "a;c 2"},
                                                    false, render::Options{});
    ASSERT_TRUE(from_views && from_strings);
    EXPECT_EQ(*from_views, *from_strings);
}

TEST(FlamegraphSvg, MemoryPictureOfAnEmptyProfileShowsThePlaceholderBar) {
    // ensure_not_empty swaps an empty list for the single kNoMemoryDataLine and passes a non-empty
    // list through unchanged.
    std::vector<std::string> lines = ensure_not_empty({});
    ASSERT_EQ(lines, std::vector<std::string>{std::string(kNoMemoryDataLine)});
    EXPECT_EQ(ensure_not_empty({"a 1", "b 2"}), (std::vector<std::string>{"a 1", "b 2"}));

    auto svg = get_flamegraph(lines, false, "Peak tracked memory usage (0.0 MiB)");
    ASSERT_TRUE(svg) << svg.error().chain();
    auto root = parse_ok(*svg);
    ASSERT_TRUE(root);
    const svgdom::Node* frames = root->find_id("frames");
    ASSERT_EQ(frames->children.size(), 2u);  // the root and the sentence
    EXPECT_EQ(frames->children[1]->child("title")->text,
              "No data available, perhaps the job used too little memory (9.54e-07 MiB, 100.00%)");
    EXPECT_EQ(frames->children[1]->child("rect")->attr_or("width"), "100%");  // the full width
    EXPECT_EQ(root->find_id("title")->text, "Peak tracked memory usage (0.0 MiB)");
}

TEST(FlamegraphSvg, MemoryOptionsAndTheReversedPicture) {
    render::Options options = memory_flamegraph_options(true, "Peak");
    EXPECT_EQ(options.title, "Peak, Reversed");
    EXPECT_EQ(options.count_name, "MiB");
    // The factor 9.5367431640625e-07 is exactly 2^-20, so exact double equality is safe here.
    EXPECT_EQ(options.factor, 9.5367431640625e-07);
    EXPECT_EQ(options.font_size, 16);
    EXPECT_EQ(options.font_type, "monospace");
    EXPECT_EQ(options.frame_height, 22u);
    EXPECT_TRUE(options.reverse_stack_order);
    EXPECT_EQ(options.direction, render::Direction::Inverted);
    EXPECT_EQ(options.min_width, 0.2);
    EXPECT_TRUE(options.pretty_xml);
    EXPECT_TRUE(options.color_diffusion);
    EXPECT_EQ(options.subtitle,
              "\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2");
    EXPECT_EQ(memory_flamegraph_options(false, "Peak").title, "Peak");
    EXPECT_FALSE(memory_flamegraph_options(false, "Peak").reverse_stack_order);

    // Totals: 3145728 + 1048576 + 1048576 bytes = 5 MiB.
    const std::vector<std::string> lines = {"main;load;alloc 3145728", "main;parse;alloc 1048576",
                                            "main;parse 1048576"};
    // Passing true reverses each stack, so alloc and parse become the outermost frames.
    auto svg = get_flamegraph(lines, true, "Peak tracked memory usage (5.0 MiB)");
    ASSERT_TRUE(svg);
    auto root = parse_ok(*svg);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->find_id("title")->text, "Peak tracked memory usage (5.0 MiB), Reversed");
    // Inverted: the callees merged into one frame right under the root.
    const svgdom::Node* frames = root->find_id("frames");
    double root_y = frames->children[0]->child("rect")->number("y");
    std::vector<std::string> top_level;
    for (const auto& g : frames->children) {
        // Frame height is 22, so the first level below the root of the inverted picture sits at
        // root_y + 22.
        if (g->child("rect")->number("y") == root_y + 22)
            top_level.push_back(g->child("title")->text);
    }
    // Reversed stacks give alloc;load;main, alloc;parse;main and parse;main, so alloc holds 3 + 1
    // = 4 MiB (80%) and parse holds 1 MiB (20%).
    EXPECT_EQ(top_level,
              (std::vector<std::string>{"alloc (4 MiB, 80.00%)", "parse (1 MiB, 20.00%)"}));
}

}  // namespace
}  // namespace quorvex::flamegraph
