#include "report/report_writer.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "allocator/thread_state.h"
#include "flamegraph/flamegraph_svg.h"
#include "python/linecache.h"
#include "python/python_version.h"
#include "report/report_page.h"
#include "report/rfc3339.h"
#include "report/system_info.h"

namespace quorvex::report {

namespace {

// All lines of one pass over the flame-graph input, or the placeholder line when there are none.
template <class Input>
std::vector<std::string> collect_lines(const Input& input, bool to_be_post_processed,
                                       const memory::SourceLines& source_lines) {
    std::vector<std::string> lines;
    for (std::string line : input.to_lines(to_be_post_processed, source_lines)) {
        lines.push_back(std::move(line));
    }
    return flamegraph::ensure_not_empty(std::move(lines));
}

std::string join_lines(const std::vector<std::string>& lines) {
    size_t size = lines.size();
    for (const std::string& line : lines) size += line.size();
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

Status write_memory_profiling(tracker::TrackerState& state, vrk_crypt::Archiver& archiver) {
    memory::AllocationTracker& tracker = state.tracker;
    tracker.check_if_new_peak();
    const double peak_mib = static_cast<double>(tracker.get_peak_allocated_bytes()) / 1048576.0;
    const std::string title = fmt::format("Peak tracked memory usage ({:.1f} MiB)", peak_mib);

    const memory::CallstackCleanup* cleaner = &state.cleanup;
    const auto input = tracker.combine_callstacks(true, cleaner)();
    const python::linecache::LineCacher source_lines;

    // Both pictures draw the same lines; making their text (a source-line look-up per frame)
    // once serves both.
    std::vector<std::string> lines = collect_lines(input, true, source_lines);
    const std::string picture = QUORVEX_TRY(flamegraph::get_flamegraph(lines, false, title));
    QUORVEX_TRY(archiver.add_file("peak-memory.svg", picture));

    const std::string reversed =
        QUORVEX_TRY(flamegraph::get_flamegraph(std::move(lines), true, title));
    QUORVEX_TRY(archiver.add_file("peak-memory-reversed.svg", reversed));

    // The profile's line order is the order of the counts map and carries no meaning.
    const std::string profile = join_lines(collect_lines(input, false, source_lines));
    return archiver.add_file("peak-memory.prof", profile);
}

Status write_report(tracker::TrackerState& state, performance::PerformanceTracker& performance,
                    vrk_crypt::Archiver& archiver, std::string job_id,
                    std::chrono::system_clock::time_point start_time) {
    // The state thread, which writes reports, never records its allocations; the guard keeps
    // that true for any other caller.
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();

    std::string finished = format_rfc3339_or_error(std::chrono::system_clock::now());

    QUORVEX_TRY(write_memory_profiling(state, archiver));

    std::vector<performance::report::TimelineHTMLElement> timelines;
    {
        // A constant-time snapshot of the function names, turned into a reader (which asks the
        // notebook shell, if any, for display names) and dropped after the dump.
        std::unique_ptr<memory::ReadFunctionLocations> functions =
            std::move(*state.tracker.functions().cheap_clone()).to_reader();
        timelines = QUORVEX_TRY(performance.dump_profile(archiver, *functions, state.cleanup));
    }

    ReportTemplate page{
        .command = process_command_line(),
        .finished = std::move(finished),
        .job_id = std::move(job_id),
        .started = format_rfc3339_or_error(start_time),
        .timelines = std::move(timelines),
        .python_version = python::python_version(),
        .os = os_text(long_os_version(), kernel_version()),
        .hostname = host_name().value_or("?"),
        .version = std::string(QUORVEX_VERSION),
        .cpus = logical_cpus(),
    };
    return archiver.add_file("index.html", page.render());
}

}  // namespace quorvex::report
