/*
 * Turns each native-thread group of a finished timeline into a chart. make gathers the group's
 * slots into one series per state and the largest rounded-up thread total. to_svg draws those
 * series as lines and to_json writes the same numbers. dump_native_thread_charts runs make, skips
 * groups without data, stores both files in the archive and lists the SVG under the group's
 * process.
 */
#include "performance/native_threads_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "performance/status_presentation.h"
#include "performance/svg_chart.h"
#include "util/checked.h"
#include "util/panic.h"

namespace quorvex::performance::report {

namespace {

// JSON keys of the four states, in the index order of ThreadStatusCounts; to_json writes them in
// this order.
constexpr std::string_view STATUS_KEYS[THREAD_STATUS_COUNT] = {"Running", "Waiting",
                                                               "Uninterruptible", "Other"};

// Rounds a slot's total up for the axis: 2.2 gives 3 and 2.0 gives 2. NaN and totals at or below
// zero give 0, and totals at or past the largest uint32_t saturate to it.
uint32_t ceil_to_u32(float total) {
    if (std::isnan(total) || total <= 0.0f) return 0;
    double up = std::ceil(static_cast<double>(total));
    if (up >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(up);
}

}  // namespace

std::string json_float(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    // Shortest text that reads back as the same float: 0.25f gives "0.25" and 2.0f gives "2",
    // which the next line turns into "2.0"; exponent forms such as "1e+20" stay as they are.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

NativeThreadStatusCountTimeline NativeThreadStatusCountTimeline::make(
    std::vector<ThreadStatusCounts> slots, std::string shared_library) {
    QUORVEX_ASSERT(!slots.empty(), "assertion failed: num_samples != 0");
    NativeThreadStatusCountTimeline chart;
    chart.num_samples =
        static_cast<uint32_t>(std::min<size_t>(slots.size(), std::numeric_limits<uint32_t>::max()));
    chart.shared_library = std::move(shared_library);
    std::array<std::vector<float>, THREAD_STATUS_COUNT> series;
    for (auto& s : series) s.reserve(chart.num_samples);
    // For example, slots {1.2, 0, 0, 1} and {1, 1, 0, 0} have totals 2.2 and 2, so max_threads is
    // 3.
    for (const ThreadStatusCounts& slot : slots) {
        float total = 0.0f;
        for (float count : slot.counts) total += count;
        chart.max_threads = std::max(chart.max_threads, ceil_to_u32(total));
        for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) series[s].push_back(slot.counts[s]);
    }
    // A state whose values add up to exactly zero keeps no series, so to_json writes null for it
    // and to_svg draws no line; if every state is dropped, has_data is false and the group is
    // skipped.
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
        float sum = 0.0f;
        for (float v : series[s]) sum += v;
        if (sum != 0.0f) chart.status_counts[s] = std::move(series[s]);
    }
    return chart;
}

bool NativeThreadStatusCountTimeline::has_data() const {
    for (const auto& series : status_counts) {
        if (series) return true;
    }
    return false;
}

// Output shape:
// {"max_threads":3,"status_counts":{"Running":[...],"Waiting":null,...},"num_samples":N,"shared_library":"..."};
// the "}}" in the last format string closes status_counts.
Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
    std::string out = fmt::format("{{\"max_threads\":{},\"status_counts\":{{", max_threads);
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
        if (s > 0) out += ',';
        out += '"';
        out += STATUS_KEYS[s];
        out += "\":";
        if (!status_counts[s]) {
            out += "null";
            continue;
        }
        out += '[';
        bool first = true;
        for (float v : *status_counts[s]) {
            if (!first) out += ',';
            first = false;
            out += json_float(v);
        }
        out += ']';
    }
    std::string library;
    try {
        library = nlohmann::json(shared_library).dump();
    } catch (const nlohmann::json::exception& e) {
        // A library path that is not valid UTF-8.
        return make_error(e.what());
    }
    fmt::format_to(std::back_inserter(out), "}},\"num_samples\":{},\"shared_library\":{}}}",
                   num_samples, library);
    return out;
}

Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
    chart::MeshStyle mesh;
    mesh.horizontal_grid_lines = false;
    mesh.vertical_grid_lines = false;
    mesh.y_description = "# threads";
    // The drawer keeps the labels as far apart as the axis's height needs.
    mesh.y_label_count = max_threads;
    mesh.label_font = "monospace";

    // The labels are whole numbers up to the top of the range; the band left of the plot grows
    // with their digits, so that the widest stays clear of the axis description.
    const double top = static_cast<double>(static_cast<float>(max_threads) + 1.0f);
    // Digit count of the top label: max_threads 99 gives a top of 100, so 3 characters. The band
    // is never narrower than 35.
    const size_t widest_label = fmt::format("{:.0f}", std::floor(top)).size();
    const double label_area = std::max(35.0, std::ceil(chart::left_label_area(mesh, widest_label)));
    chart::LineChart drawing(1150, 288);
    // x spans the slot indices 0 to num_samples - 1; y spans 0 to max_threads + 1, which leaves
    // one thread of headroom above the highest total.
    QUORVEX_TRY_CONTEXT(
        drawing.build_cartesian(-static_cast<int32_t>(label_area), 10, 10,
                                chart::Range{0, static_cast<double>(num_samples) - 1},
                                chart::Range{0, top}),
        "Failed to create grid");
    QUORVEX_TRY_CONTEXT(drawing.draw_mesh(mesh), "Failed to draw mesh");

    std::vector<chart::Point> points;
    for (ThreadStatus status : ALL_THREAD_STATUSES) {
        const auto& series = status_counts[index_of(status)];
        if (!series) continue;
        points.clear();
        points.reserve(series->size());
        for (size_t i = 0; i < series->size(); ++i) {
            points.push_back(
                chart::Point{static_cast<double>(i), static_cast<double>((*series)[i])});
        }
        Rgb rgb = get_color(status);
        QUORVEX_TRY_CONTEXT(
            drawing.draw_series(points, chart::Color{rgb.r, rgb.g, rgb.b},
                                std::string(display_text(status)), chart::LegendMark{-5, 1, 5, 0}),
            "Failed to draw series");
    }
    QUORVEX_TRY_CONTEXT(drawing.draw_legend(chart::BLACK), "Failed to draw SVG labels");
    std::string svg = QUORVEX_TRY_CONTEXT(drawing.present(), "Failed to present SVG");

    // Let the chart stretch to the width it is shown at: the root element loses its fixed width
    // and its proportions.
    static constexpr std::string_view FIXED_WIDTH = " width=\"1150\" ";
    static constexpr std::string_view STRETCH = "  preserveAspectRatio=\"none\" ";
    // Each search resumes past the inserted text, so every occurrence is replaced.
    for (size_t at = svg.find(FIXED_WIDTH); at != std::string::npos;
         at = svg.find(FIXED_WIDTH, at + STRETCH.size())) {
        svg.replace(at, FIXED_WIDTH.size(), STRETCH);
    }
    return svg;
}

Status dump_native_thread_charts(NativeThreadTimeline timeline, vrk_crypt::Archiver& archiver,
                                 const memory::ReadFunctionLocations& functions,
                                 TimelineGroups& groups) {
    uint64_t chart_number = 0;
    for (auto it = timeline.samples.begin(); it != timeline.samples.end(); ++it) {
        // Every group takes a number, also one that is not drawn.
        chart_number = util::saturating_add(chart_number, 1);
        const auto& [pid, function] = it->first;

        // The library name is the text after the last '/': "/usr/lib/libfoo.so" gives "libfoo.so".
        // A name without '/' is used whole.
        std::string_view display =
            functions.get_function_and_filename_and_display_filename(function).display_filename;
        size_t slash = display.rfind('/');
        std::string library(slash == std::string_view::npos ? display : display.substr(slash + 1));

        NativeThreadStatusCountTimeline chart =
            NativeThreadStatusCountTimeline::make(it.value().expand(), library);
        if (!chart.has_data()) continue;

        const std::string svg_path = fmt::format("performance/nativethreads-{}.svg", chart_number);
        const std::string json_path =
            fmt::format("performance/nativethreads-{}.json", chart_number);
        // The SVG is added before the JSON is built. An error in either returns at once, and files
        // added earlier are not taken back here.
        std::string svg =
            QUORVEX_TRY_CONTEXT(chart.to_svg(), "Failed to generate native threadstatus count SVG");
        QUORVEX_TRY(archiver.add_file(svg_path, svg));
        std::string json = QUORVEX_TRY_CONTEXT(chart.to_json(),
                                               "Failed to generate native threadstatus count JSON");
        QUORVEX_TRY(archiver.add_file(json_path, json));

        // Keyed by the raw process id in insertion order: a process's list is created with its
        // first written chart, and its later charts are appended to it.
        auto [group, inserted] = groups.try_emplace(pid.value);
        group.value().push_back(NativeThreadChart{library + " threads", svg_path});
    }
    return {};
}

}  // namespace quorvex::performance::report
