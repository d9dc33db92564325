#pragma once

// The per-thread timelines of a report: for every Python thread a flame chart whose horizontal
// axis is time, one slot per timeline slot, each drawing the thread's call stack at that moment
// with a leaf frame for its state (or a faded bar before the thread started and after it ended).

#include <tsl/ordered_map.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "memory/flamegraph_input.h"
#include "performance/native_threads_chart.h"
#include "performance/process_sample.h"
#include "performance/time_axis.h"
#include "performance/timeline.h"
#include "util/error.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::performance::report {

// The threads of one process that are not drawn one by one: how many they were, and per slot
// how many of them were in each state (the mean over the slot's slices).
struct OtherThreads {
    uint64_t count = 0;
    timeline::Slots<ThreadStatusCounts> slots;
};

// The finished call-stack timeline: the threads drawn one by one, and per process the others.
struct CallstackTimeline
    : timeline::Timeline<std::pair<ProcessUid, ThreadId>, CallstackWithStatus> {
    tsl::ordered_map<ProcessUid, OtherThreads> others;
};

// What the timeline pages add in place of the renderer's closing tags: it closes the frames
// element, colours the state frames, clips every frame to an arrow pointing right, enlarges the
// title, turns the renderer's zoom into a no-op (all timelines share one time axis) and closes
// the document.
const std::string& extra_content_for_timeline_svg();

// The folded lines of one thread's timeline, last slot first (the flame chart draws the last
// line at the left edge), every slot counting `slot_ms` but the last, which counts `last_slot_ms`
// (shorter when the job ended within a period).
std::vector<std::string> thread_timeline_lines(const timeline::Slots<CallstackWithStatus>& slots,
                                               uint64_t slot_ms, uint64_t last_slot_ms,
                                               const memory::ReadFunctionLocations& functions,
                                               const memory::CallstackCleaner& cleaner);
// The same, reading source lines from `source_lines` (one cacher serves a whole report).
std::vector<std::string> thread_timeline_lines(const timeline::Slots<CallstackWithStatus>& slots,
                                               uint64_t slot_ms, uint64_t last_slot_ms,
                                               const memory::ReadFunctionLocations& functions,
                                               const memory::CallstackCleaner& cleaner,
                                               const memory::SourceLines& source_lines);

// The title of a process's chart of the threads not drawn one by one.
std::string other_threads_title(uint64_t count);

// Writes "performance/thread-<n>.svg" for every thread of the call-stack timeline (n counting
// from 1 in order of first appearance), "performance/other-threads-<pid>.svg" for every process
// with threads not drawn one by one, then the native-thread charts, and returns the elements of
// the report page grouped by process: a header, the process's thread timelines, the chart of its
// other threads, its native-thread charts.
// Both timelines must have the same period and the same last slot.
Result<std::vector<TimelineHTMLElement>> dump_timelines(
    CallstackTimeline callstacks, NativeThreadTimeline native_threads,
    vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
    const memory::CallstackCleaner& cleaner);

}  // namespace quorvex::performance::report
