#pragma once

// Native-thread charts: for each group of threads that run no Python code (per process and per
// library that started them), the mean number of threads in each state over time, drawn as a
// line chart and also written as JSON.

#include <tsl/ordered_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "performance/process_sample.h"
#include "performance/time_axis.h"
#include "performance/timeline.h"
#include "util/error.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::performance::report {

struct NativeThreadStatusCountTimeline {
    // The largest rounded-up total thread count of any slot.
    uint32_t max_threads = 0;
    // Per state (Running, Waiting, Uninterruptible, Other): one value per slot, or nothing when
    // the state's values add up to zero.
    std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts;
    // The number of slots; never zero.
    uint32_t num_samples = 0;
    // The file name of the library that started the threads.
    std::string shared_library;

    // From a finished timeline's slots of one group; `slots` must not be empty.
    static NativeThreadStatusCountTimeline make(std::vector<ThreadStatusCounts> slots,
                                                std::string shared_library);

    bool has_data() const;

    // Compact JSON; floats in the shortest form that reads back as the same 32-bit value, whole
    // numbers with ".0".
    Result<std::string> to_json() const;

    // A 1150 × 288 line chart, one line per present state, that stretches to the width it is
    // shown at.
    Result<std::string> to_svg() const;
};

// The shortest decimal text of a 32-bit float that reads back as the same value, with ".0" after
// a whole number; "null" for a value JSON cannot hold (infinities, NaN).
std::string json_float(float value);

// The element lists of the timeline section, by process in order of first appearance.
using TimelineGroups = tsl::ordered_map<uint64_t, std::vector<TimelineHTMLElement>>;

using NativeThreadTimeline =
    timeline::Timeline<std::pair<ProcessUid, FunctionId>, ThreadStatusCounts>;

// Writes "performance/nativethreads-<n>.svg" and ".json" for every group of the timeline that
// has data, n counting every group from 1 (also the skipped ones), and appends one chart element
// per written group to its process's list.
Status dump_native_thread_charts(NativeThreadTimeline timeline, vrk_crypt::Archiver& archiver,
                                 const memory::ReadFunctionLocations& functions,
                                 TimelineGroups& groups);

}  // namespace quorvex::performance::report
