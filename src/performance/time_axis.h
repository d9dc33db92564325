#pragma once

// The time axis drawn above the thread timelines of a report, its label format, and the list of
// timeline elements that the report page shows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/html_escape.h"

namespace quorvex::performance::report {

// One entry of the report page's timeline section. The list is grouped by process: a header,
// then the process's thread timelines, then its native-thread charts.
struct ProcessHeader {
    std::string title;  // "Process <pid>"
    friend bool operator==(const ProcessHeader&, const ProcessHeader&) = default;
};
struct ThreadTimeline {
    std::string title;  // "Thread <tid> timeline"
    std::string path;   // archive path of the thread's SVG
    friend bool operator==(const ThreadTimeline&, const ThreadTimeline&) = default;
};
struct NativeThreadChart {
    std::string title;  // "<library> threads"
    std::string path;
    friend bool operator==(const NativeThreadChart&, const NativeThreadChart&) = default;
};
using TimelineHTMLElement = std::variant<ProcessHeader, ThreadTimeline, NativeThreadChart>;

ProcessHeader process_header(uint64_t pid);

// An axis label. The format is chosen by the job's length so that all labels of one axis share
// it: up to a minute "12.345s", up to an hour "2m 30s", beyond that "1h 30m".
std::string elapsed_ms_to_string(uint64_t value_ms, uint64_t total_ms);

// What the axis template is given.
struct TimeAxis {
    std::vector<std::string> labels;  // 11 labels, the first at time 0
    // The job's length. The page tells the axis which part of the job its zoomed timelines
    // show, and the axis labels that part from this.
    uint64_t total_ms = 0;
    size_t width = 1200;
    size_t height = 30;
    size_t margin = 10;

    // The SVG document: a horizontal line with 11 ticks, each with its label above it, and a
    // script that relabels the ticks for the range of the job the page shows (a message
    // {quorvexTimelineRange: [start, end]} in percent of the job; [0, 100] puts the labels
    // back as written) and, where the labels would run into each other, shows only every
    // second, fifth or tenth.
    std::string render() const;
};

// The axis SVG for a job of `total_ms` milliseconds: labels at 0, 10 %, ..., 100 %.
Result<std::string> dump_timeline_axis(uint64_t total_ms);

// Escapes text for XML and HTML content and attribute values (shared with the report page).
using util::escape_markup;

}  // namespace quorvex::performance::report
