/*
 * Tests the time axis drawn above the timelines. elapsed_ms_to_string formats each tick label,
 * choosing the unit from the job's total length. dump_timeline_axis lays eleven labelled ticks
 * across a fixed-width SVG. ticks_of reads the ticks back out of that SVG text so they can be
 * compared. The last test covers a process header's title and markup escaping.
 */
#include "performance/time_axis.h"

#include <gtest/gtest.h>

#include <regex>

#include "performance/keep_libpython.h"
#include "performance/xml_check.h"

namespace quorvex::performance::report {
namespace {

// The format depends on the total, not on the value. A total up to 60,000 ms gives seconds with
// three decimals, up to 3,600,000 gives minutes and whole seconds, and above that gives hours and
// minutes. So 59,999 of 60,001 shows "0m 59s", with the remainder dropped.
TEST(TimeAxis, LabelFormatsAndTheirBoundaries) {
    struct Case {
        uint64_t value;
        uint64_t total;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "0.000s"},
        {1050, 60'000, "1.050s"},
        {7, 60'000, "0.007s"},
        {60'000, 60'000, "60.000s"},
        {0, 60'001, "0m 0s"},
        {59'999, 60'001, "0m 59s"},
        {150'000, 3'600'000, "2m 30s"},
        {3'600'000, 3'600'000, "60m 0s"},
        {0, 3'600'001, "0h 0m"},
        {5'400'000, 3'600'001, "1h 30m"},
        {3'599'999, 10'000'000, "0h 59m"},
        {90'000'000'000, 90'000'000'000, "25000h 0m"},
        {UINT64_MAX, UINT64_MAX, "5124095576030h 25m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elapsed_ms_to_string(c.value, c.total), c.text) << c.value << " of " << c.total;
    }
}

struct Tick {
    std::string x, y, anchor, label;
    friend bool operator==(const Tick&, const Tick&) = default;
};

// Each text element is expected in the exact form the axis writes: x, y and anchor attributes, and
// the label on its own line after one space.
std::vector<Tick> ticks_of(const std::string& svg) {
    static const std::regex text(
        "<text x=\"(\\d+)\" y=\"(\\d+)\" text-anchor=\"(\\w+)\">\n ([^\n]*)\n</text>");
    std::vector<Tick> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator();
         ++it) {
        out.push_back(Tick{(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
    }
    return out;
}

// A total of 60,000 ms gives labels at i × 6,000 ms across a 1200-wide view.
TEST(TimeAxis, LaysOutElevenTicksAcrossTheWidth) {
    auto svg = dump_timeline_axis(60'000);
    ASSERT_TRUE(svg) << svg.error().chain();
    EXPECT_EQ(testing::xml_parse_error(*svg), "");
    EXPECT_TRUE(
        svg->starts_with("<?xml version=\"1.0\" standalone=\"no\"?>\n<svg id=\"svg\" "
                         "width=\"100%\" height=\"100%\" viewBox=\"0 0 1200 50\" "
                         "xmlns=\"http://www.w3.org/2000/svg\">"))
        << *svg;
    // The baseline runs at y 36, and each tick line rises from 36 to 26 below its label.
    EXPECT_NE(svg->find("d=\"M 0 36 L 1199 36\""), std::string::npos);
    EXPECT_NE(svg->find("// Make sure font size doesn't change even as the SVG scales."),
              std::string::npos);
    // The script keeps the label size at 14 by scaling it with 1200 divided by the drawn width.
    EXPECT_NE(svg->find("Math.round((1200 / w) * 14)"), std::string::npos);

    std::vector<Tick> expected;
    // Ticks sit 120 apart, and the last is pulled in to 1199 so it stays inside the view. The
    // first and last labels are anchored at start and end so that they do not overflow the edges.
    const char* xs[] = {"0",   "120", "240", "360",  "480", "600",
                        "720", "840", "960", "1080", "1199"};
    for (int i = 0; i <= 10; ++i) {
        expected.push_back(Tick{xs[i], "24", i == 0 ? "start" : (i == 10 ? "end" : "middle"),
                                fmt::format("{}.000s", 6 * i)});
        EXPECT_NE(svg->find(fmt::format("d=\"M {0} 36 L {0} 26\"", xs[i])), std::string::npos)
            << "tick " << i;
    }
    EXPECT_EQ(ticks_of(*svg), expected);
}

// Each label is i × total / 10 and is formatted against the total. For a total of 60,001 the
// second tick is 6,000 ms, shown as "0m 6s". A total of 0 gives "0.000s" eleven times.
TEST(TimeAxis, LabelsOfShortAndLongJobs) {
    struct Case {
        uint64_t total;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {0, std::vector<std::string>(11, "0.000s")},
        {60'001,
         {"0m 0s", "0m 6s", "0m 12s", "0m 18s", "0m 24s", "0m 30s", "0m 36s", "0m 42s", "0m 48s",
          "0m 54s", "1m 0s"}},
        {3'600'001,
         {"0h 0m", "0h 6m", "0h 12m", "0h 18m", "0h 24m", "0h 30m", "0h 36m", "0h 42m", "0h 48m",
          "0h 54m", "1h 0m"}},
        // From the fourth label on, i × total overflows: the product saturates before the
        // division, so the later labels all show the largest value / 10.
        {UINT64_MAX / 2,
         {"0h 0m", "256204778801h 31m", "512409557603h 2m", "512409557603h 2m", "512409557603h 2m",
          "512409557603h 2m", "512409557603h 2m", "512409557603h 2m", "512409557603h 2m",
          "512409557603h 2m", "512409557603h 2m"}},
    };
    for (const Case& c : cases) {
        auto svg = dump_timeline_axis(c.total);
        ASSERT_TRUE(svg);
        std::vector<std::string> labels;
        for (const Tick& t : ticks_of(*svg)) labels.push_back(t.label);
        EXPECT_EQ(labels, c.labels) << c.total;
    }
}

TEST(TimeAxis, ElementTitles) {
    EXPECT_EQ(process_header(4242).title, "Process 4242");
    // All five characters become entities, and the apostrophe becomes the hex form &#x27;.
    EXPECT_EQ(escape_markup("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#x27;");
}

}  // namespace
}  // namespace quorvex::performance::report
