#pragma once

// Writes a finished job's report files into the report archive: the peak-memory flame graphs and
// profile, the runtime flame graphs and timelines of the job's sampler, and last the report page
// "index.html" that ties them together. Runs on the state thread, which owns the tracker.

#include <chrono>
#include <string>

#include "performance/sampler.h"
#include "tracker/commands.h"
#include "util/error.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::report {

// The library's version, shown on the report page.
inline constexpr std::string_view QUORVEX_VERSION = "2024.10.0";

// Every report file but "report.json", in this order: "peak-memory.svg",
// "peak-memory-reversed.svg", "peak-memory.prof", the sampler's files, "index.html". The first
// failure ends it with its error; files added before stay in the archive.
Status write_report(tracker::TrackerState& state, performance::PerformanceTracker& performance,
                    vrk_crypt::Archiver& archiver, std::string job_id,
                    std::chrono::system_clock::time_point start_time);

// The three peak-memory files: both flame graphs (titled with the peak in MiB, one decimal) and
// the folded-stack profile, lines joined by "\n" with no final line end. A job that tracked
// nothing gets the placeholder line in all three.
Status write_memory_profiling(tracker::TrackerState& state, vrk_crypt::Archiver& archiver);

}  // namespace quorvex::report
