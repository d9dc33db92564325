/*
 * Tests the native thread status charts from the state labels and colours through to the archived
 * files. It covers JSON number formatting, building a NativeThreadStatusCountTimeline with its
 * maximum, JSON and SVG, and choosing axis labels. It also covers dump_native_thread_charts, which
 * writes one SVG and one JSON per process and function group into an archive. It then adds a chart
 * element to that process's timeline group. SVG output is parsed as XML, and regular expressions
 * check the polylines and the axis labels.
 */
#include "performance/native_threads_chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "performance/keep_libpython.h"
#include "performance/report_fakes.h"
#include "performance/status_presentation.h"
#include "performance/svg_chart.h"
#include "performance/xml_check.h"

namespace quorvex::performance::report {
namespace {

// The arguments follow the order running, waiting, uninterruptible, other, and any states left out
// default to zero.
ThreadStatusCounts counts(float running, float waiting = 0, float uninterruptible = 0,
                          float other = 0) {
    return ThreadStatusCounts{{running, waiting, uninterruptible, other}};
}

using testing::FakeFunctions;
using testing::MemoryArchiver;

// Running has its own colour, while the three waiting states share one. Each CSS string is the hex
// form of its RGB value, for example 178, 178, 255 gives b2 b2 ff.
TEST(StatusPresentation, TextsAndColoursOfEveryState) {
    struct Case {
        ThreadStatus status;
        const char* display;
        const char* leaf;
        Rgb color;
        const char* css;
    };
    const Case cases[] = {
        {ThreadStatus::Running, "CPU", "\xE2\x9E\xA4 CPU \xE2\x9E\xA4", {178, 178, 255}, "#b2b2ff"},
        {ThreadStatus::Waiting,
         "Waiting",
         "\xE2\xA7\x97 Waiting \xE2\xA7\x97",
         {255, 178, 100},
         "#ffb264"},
        {ThreadStatus::Uninterruptible,
         "Uninterruptible wait",
         "\xE2\xA7\x97 Uninterruptible wait \xE2\xA7\x97",
         {255, 178, 100},
         "#ffb264"},
        {ThreadStatus::Other, "Other", "? Other ?", {255, 178, 100}, "#ffb264"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_text(c.status), c.display);
        EXPECT_EQ(get_extended_name(c.status), c.leaf);
        EXPECT_EQ(get_color(c.status), c.color);
        EXPECT_EQ(get_css_color(c.status), c.css);
    }
    EXPECT_EQ(STATUS_UNSTARTED, "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7");
    EXPECT_EQ(STATUS_DEAD, "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA");
}

TEST(StatusPresentation, FrameAttributesGiveEachLabelItsClass) {
    // Each line is a label, a tab and a class attribute. All three waiting states get the
    // waiting-frame class.
    EXPECT_EQ(frame_attributes_text(),
              "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7\tclass=unstarted-frame\n"
              "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
              "\xE2\xA7\x97 Waiting \xE2\xA7\x97\tclass=waiting-frame\n"
              "\xE2\xA7\x97 Uninterruptible wait \xE2\xA7\x97\tclass=waiting-frame\n"
              "? Other ?\tclass=waiting-frame\n"
              "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA\tclass=dead-frame\n");
}

// json_float writes the shortest decimal that reads back as the same float and always includes a
// fractional digit. NaN and infinity become null.
TEST(NativeThreadsChart, FloatsInTheirShortestForm) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {2.25f, "2.25"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {123456.5f, "123456.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_float(c.value), c.text);
        if (std::isfinite(c.value)) {
            // The round-trip check shows that the shortest form still keeps every bit, as with 1/3
            // written as 0.33333334.
            EXPECT_EQ(std::stof(json_float(c.value)), c.value) << "must read back the same";
        }
    }
}

// max_threads is the ceiling of the largest sum over all states within a slot. Here the sums are
// 0.75 and 1.0, so the result is 1. A state that is zero in every slot is written as null instead
// of an array.
TEST(NativeThreadsChart, SeriesMaximumAndJson) {
    auto chart =
        NativeThreadStatusCountTimeline::make({counts(0.5f, 0.25f), counts(1.0f)}, "libfoo.so");
    EXPECT_EQ(chart.max_threads, 1u);
    EXPECT_EQ(chart.num_samples, 2u);
    EXPECT_TRUE(chart.has_data());
    auto json = chart.to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\"max_threads\":1,\"status_counts\":{\"Running\":[0.5,1.0],\"Waiting\":[0.25,0.0],"
              "\"Uninterruptible\":null,\"Other\":null},\"num_samples\":2,"
              "\"shared_library\":\"libfoo.so\"}");

    struct Case {
        std::vector<ThreadStatusCounts> slots;
        uint32_t max_threads;
    };
    // Negative and NaN totals give 0, and a total too large for uint32 saturates at UINT32_MAX.
    const Case cases[] = {
        {{counts(0, 0, 0, 0)}, 0},
        {{counts(0.1f), counts(2, 1, 0, 0.5f)}, 4},  // ceil(3.5)
        {{counts(3, 3, 3, 3), counts(1)}, 12},
        {{counts(-1)}, 0},
        {{counts(std::numeric_limits<float>::quiet_NaN())}, 0},
        {{counts(1e20f)}, UINT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeThreadStatusCountTimeline::make(c.slots, "x").max_threads, c.max_threads);
    }
    // A timeline where every slot is all zeros has no data.
    EXPECT_FALSE(NativeThreadStatusCountTimeline::make({counts(0), counts(0)}, "x").has_data());
    // A library name is a JSON string, escaped as such.
    auto quoted = NativeThreadStatusCountTimeline::make({counts(1)}, "a\"b\\c").to_json();
    ASSERT_TRUE(quoted);
    EXPECT_NE(quoted->find("\"shared_library\":\"a\\\"b\\\\c\""), std::string::npos) << *quoted;
}

TEST(NativeThreadsChart, EmptySlotListIsABrokenInvariant) {
    // make panics on an empty slot list instead of building a chart with no samples.
    EXPECT_THROW(NativeThreadStatusCountTimeline::make({}, "x"), Panic);
}

// The polylines of a chart: stroke colour and points.
std::vector<std::pair<std::string, std::string>> polylines(const std::string& svg) {
    // The pattern finds stroke before points inside one polyline tag, so it depends on that
    // attribute order.
    static const std::regex line("<polyline[^>]*stroke=\"(#[0-9a-f]{6})\"[^>]*points=\"([^\"]*)\"");
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), line); it != std::sregex_iterator();
         ++it) {
        out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
}

// A state gets a line only if it is nonzero in some slot. The two slots span x from 35 to 1150.
TEST(NativeThreadsChart, SvgDrawsOneLinePerPresentState) {
    auto chart =
        NativeThreadStatusCountTimeline::make({counts(0.5f, 0.25f), counts(1.0f)}, "libfoo.so");
    auto svg = chart.to_svg();
    ASSERT_TRUE(svg) << svg.error().chain();
    EXPECT_EQ(testing::xml_parse_error(*svg), "");

    // The root element stretches: its fixed width became preserveAspectRatio.
    EXPECT_NE(
        svg->find("<svg  preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\""),
        std::string::npos)
        << svg->substr(0, 300);
    // The fixed width is removed so the chart can stretch to its container.
    EXPECT_EQ(svg->find("width=\"1150\""), std::string::npos);

    // The plot spans x 35..1150 and y 278 (value 0) .. 10 (value 2 = max_threads + 1).
    EXPECT_EQ(polylines(*svg), (std::vector<std::pair<std::string, std::string>>{
                                   {"#b2b2ff", "35,211 1150,144"},
                                   {"#ffb264", "35,244.5 1150,278"},
                               }));
    // The expected points follow y = 278 - value / 2 × 268. So 0.5 gives 211, 1.0 gives 144 and
    // 0.25 gives 244.5. Only states that have a line also get a legend text.
    EXPECT_NE(svg->find(">CPU</text>"), std::string::npos);
    EXPECT_NE(svg->find(">Waiting</text>"), std::string::npos);
    EXPECT_EQ(svg->find("Uninterruptible wait"), std::string::npos);
    EXPECT_EQ(svg->find(">Other<"), std::string::npos);
    EXPECT_NE(svg->find("># threads</text>"), std::string::npos);
    // Legend: a box with a black border and a 10 × 1 mark per entry in the line's colour.
    EXPECT_NE(svg->find("stroke=\"#000000\"/>"), std::string::npos);
    // Each legend mark uses the same colour as its line.
    EXPECT_NE(svg->find("width=\"10\" height=\"1\" fill=\"#b2b2ff\""), std::string::npos);
    EXPECT_NE(svg->find("width=\"10\" height=\"1\" fill=\"#ffb264\""), std::string::npos);
    EXPECT_NE(svg->find("font-family=\"monospace\""), std::string::npos);
}

// With one slot, every point lies at the left edge, x = 35. The total of 3 gives a range of 0..4,
// so 2 maps to 278 - 134 = 144 and 1 maps to 211.
TEST(NativeThreadsChart, SingleSlotChartSitsOnTheLeftEdge) {
    auto svg = NativeThreadStatusCountTimeline::make({counts(0, 0, 2, 1)}, "x").to_svg();
    ASSERT_TRUE(svg) << svg.error().chain();
    EXPECT_EQ(testing::xml_parse_error(*svg), "");
    // Range 0..4: Uninterruptible at 2 is half-way up, Other at 1 a quarter.
    EXPECT_EQ(polylines(*svg), (std::vector<std::pair<std::string, std::string>>{
                                   {"#ffb264", "35,144"},
                                   {"#ffb264", "35,211"},
                               }));
    EXPECT_NE(svg->find(">Uninterruptible wait</text>"), std::string::npos);
    EXPECT_NE(svg->find(">Other</text>"), std::string::npos);
}

// The labels of the vertical axis, whatever the thread count: no more than the axis's height
// holds (its 268 px at 1.5 label heights of 12 px: 14), never closer than that, and all clear
// of the rotated "# threads" description (its baseline at x = 12, its glyphs left of it);
// labels are monospace glyphs 0.6 em wide, right-aligned at their x.
TEST(NativeThreadsChart, AxisLabelsFollowTheAxisHeight) {
    // Each match captures a label's right-aligned x, its y and its text.
    const std::regex label(
        R"re(<text x="([0-9.]+)" y="([0-9.]+)" dy="0.35em" text-anchor="end"[^>]*>([^<]*)</text>)re");
    const std::regex description(R"re(<text x="([0-9.]+)" [^>]*># threads</text>)re");
    for (float threads : {1.0f, 40.0f, 170.0f}) {
        SCOPED_TRACE(threads);
        auto svg = NativeThreadStatusCountTimeline::make({counts(threads)}, "x").to_svg();
        ASSERT_TRUE(svg) << svg.error().chain();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(*svg, found, description));
        const double description_x = std::stod(found[1]);
        std::vector<double> ys;
        for (auto it = std::sregex_iterator(svg->begin(), svg->end(), label);
             it != std::sregex_iterator(); ++it) {
            const double right = std::stod((*it)[1]);
            const std::string text = (*it)[3];
            // A label's left edge is its x minus 7.2 px per character. That edge must lie right of
            // the description's baseline.
            EXPECT_GT(right - 0.6 * 12 * static_cast<double>(text.size()), description_x) << text;
            ys.push_back(std::stod((*it)[2]));
        }
        EXPECT_GE(ys.size(), 2u);
        // 268 / 18 allows at most 14 labels, and each label needs 18 px.
        EXPECT_LE(ys.size(), 268u / 18u);
        for (size_t i = 1; i < ys.size(); ++i) EXPECT_GE(std::abs(ys[i] - ys[i - 1]), 18.0);
    }
}

// Each set of labels starts at the range's start and steps evenly without going past its end. For
// example, 0..5 with 4 gives 0, 2, 4. A range with no width gives only its start, and a count of 0
// gives no labels.
TEST(NativeThreadsChart, AxisLabelValues) {
    struct Case {
        chart::Range range;
        uint32_t count;
        std::vector<double> values;
    };
    const Case cases[] = {
        {{0, 2}, 1, {0, 2}},
        {{0, 5}, 4, {0, 2, 4}},
        {{0, 11}, 10, {0, 2, 4, 6, 8, 10}},
        {{0, 4}, 3, {0, 2, 4}},
        {{0, 100}, 10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {{0, 1}, 4, {0, 0.5, 1}},
        {{3, 3}, 5, {3}},
        {{0, 2}, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chart::axis_label_values(c.range, c.count), c.values)
            << c.range.from << ".." << c.range.to << " / " << c.count;
    }
}

// Builds a NativeThreadTimeline keyed by process and function, wrapping each list of slots in
// timeline::Slots.
NativeThreadTimeline timeline_of(
    std::vector<std::pair<std::pair<ProcessUid, FunctionId>, std::vector<ThreadStatusCounts>>>
        groups) {
    NativeThreadTimeline timeline;
    for (auto& [key, slots] : groups) {
        timeline.samples.insert({key, timeline::Slots<ThreadStatusCounts>(std::move(slots))});
    }
    return timeline;
}

// Charts are numbered from 1 in the order the groups are listed. The blas group has no data, so it
// uses number 2 but writes no files. Each library name is the part of the function's path after
// the last slash, and an unknown function gets "UNKNOWN".
TEST(NativeThreadsChart, StepNumbersEveryGroupAndSkipsEmptyOnes) {
    const FunctionId numpy(1), blas(2), unknown = FunctionId::UNKNOWN;
    FakeFunctions functions;
    functions.names = {{1, {"", "/usr/lib/python3/numpy/core/_multiarray.so"}},
                       {2, {"", "libopenblas.so.0"}}};
    auto timeline = timeline_of({
        {{ProcessUid{10}, numpy}, {counts(1), counts(2)}},
        {{ProcessUid{10}, blas}, {counts(0), counts(0)}},  // no data: no files, number used
        {{ProcessUid{20}, numpy}, {counts(0, 1), counts(0, 1)}},
        {{ProcessUid{10}, unknown}, {counts(0, 0, 0, 3), counts(0)}},
    });
    MemoryArchiver archive;
    TimelineGroups groups;
    groups[10].push_back(ThreadTimeline{"Thread 10 timeline", "performance/thread-1.svg"});

    auto status = dump_native_thread_charts(std::move(timeline), archive, functions, groups);
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_EQ(archive.paths(), (std::vector<std::string>{
                                   "performance/nativethreads-1.svg",
                                   "performance/nativethreads-1.json",
                                   "performance/nativethreads-3.svg",
                                   "performance/nativethreads-3.json",
                                   "performance/nativethreads-4.svg",
                                   "performance/nativethreads-4.json",
                               }));
    for (const auto& [path, contents] : archive.files) {
        if (path.ends_with(".svg")) {
            EXPECT_EQ(testing::xml_parse_error(contents), "") << path;
        }
    }
    EXPECT_NE(archive.at("performance/nativethreads-3.json")
                  .find("\"shared_library\":\"_multiarray.so\""),
              std::string::npos);
    EXPECT_NE(archive.at("performance/nativethreads-4.json").find("\"shared_library\":\"UNKNOWN\""),
              std::string::npos);

    ASSERT_EQ(groups.size(), 2u);
    // New charts are added after the entries the group already had. Process 20 gets a new group.
    EXPECT_EQ(groups.at(10),
              (std::vector<TimelineHTMLElement>{
                  ThreadTimeline{"Thread 10 timeline", "performance/thread-1.svg"},
                  NativeThreadChart{"_multiarray.so threads", "performance/nativethreads-1.svg"},
                  NativeThreadChart{"UNKNOWN threads", "performance/nativethreads-4.svg"},
              }));
    EXPECT_EQ(groups.at(20), (std::vector<TimelineHTMLElement>{NativeThreadChart{
                                 "_multiarray.so threads", "performance/nativethreads-3.svg"}}));
    // Groups are ordered by process id.
    EXPECT_EQ(groups.begin()->first, 10u);
}

// A drawing error is wrapped under the step's own message. In that case no file is written and no
// group is changed.
TEST(NativeThreadsChart, StepFailuresCarryTheirContext) {
    FakeFunctions functions;
    {
        // A value the drawer cannot place.
        auto timeline = timeline_of(
            {{{ProcessUid{1}, FunctionId(1)}, {counts(std::numeric_limits<float>::quiet_NaN())}}});
        MemoryArchiver archive;
        TimelineGroups groups;
        auto status = dump_native_thread_charts(std::move(timeline), archive, functions, groups);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().messages().at(0),
                  "Failed to generate native threadstatus count SVG");
        EXPECT_EQ(status.error().messages().at(1), "Failed to draw series");
        EXPECT_TRUE(archive.files.empty());
        EXPECT_TRUE(groups.empty());
    }
    {
        // The archive's own error passes unchanged and ends the step.
        auto timeline = timeline_of({{{ProcessUid{1}, FunctionId(1)}, {counts(1)}},
                                     {{ProcessUid{1}, FunctionId(2)}, {counts(1)}}});
        MemoryArchiver archive;
        archive.refuse = "performance/nativethreads-1.json";
        TimelineGroups groups;
        auto status = dump_native_thread_charts(std::move(timeline), archive, functions, groups);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chain(), "disk full");
        // The first group's SVG is already stored when its JSON is refused. The second group is
        // never tried.
        EXPECT_EQ(archive.paths(), std::vector<std::string>{"performance/nativethreads-1.svg"});
    }
}

// The drawer refuses a mesh before build_cartesian has been called and refuses each of the three
// argument sets shown. present succeeds only once, and a legend after present fails.
TEST(NativeThreadsChart, DrawerRefusesMisuse) {
    chart::LineChart drawing(100, 50);
    EXPECT_FALSE(drawing.draw_mesh({}));
    EXPECT_FALSE(drawing.build_cartesian(10, 0, 0, {1, 0}, {0, 1}));
    EXPECT_FALSE(drawing.build_cartesian(10, 25, 25, {0, 1}, {0, 1}));
    EXPECT_FALSE(drawing.build_cartesian(-100, 0, 0, {0, 1}, {0, 1}));
    ASSERT_TRUE(drawing.build_cartesian(10, 0, 0, {0, 1}, {0, 1}));
    ASSERT_TRUE(drawing.present());
    EXPECT_FALSE(drawing.present());
    EXPECT_FALSE(drawing.draw_legend(chart::BLACK));
}

}  // namespace
}  // namespace quorvex::performance::report
