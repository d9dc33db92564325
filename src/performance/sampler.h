#pragma once

// The sampler of a job: a thread "PerformanceTracker" that every 47 ms takes one time slice of
// samples (first every connected child process's, then this process's) and keeps, for the
// report, a count per (call stack, thread state), a bounded timeline per thread and a bounded
// timeline of native-thread states per starting library.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "performance/native_threads_chart.h"
#include "performance/process_sample.h"
#include "performance/runtime_flamegraphs.h"
#include "performance/thread_timelines.h"
#include "performance/time_axis.h"
#include "util/error.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::performance {

// Where a tick gets the samples of the child processes connected to this process. The parent's
// inter-process channel (a layer above this one) implements it and registers itself once.
class ChildSampler {
  public:
    virtual ~ChildSampler() = default;
    // One fan-out: the samples of the children that answered in time, in the children's order.
    virtual std::vector<ProcessPerformanceSample> run_command_in_children_blocking() = 0;
};

// Registers the process's child sampler; set once (a second registration panics), never
// cleared, kept by a forked child.
void set_child_sampler(ChildSampler* sampler);
// The registered sampler, or null before the registration.
ChildSampler* child_sampler();

class PerformanceTrackerInner;

// A job's sampler. Creating it starts the thread; the first tick comes one period later.
class PerformanceTracker {
  public:
    PerformanceTracker();
    // Stops and joins the thread when that has not happened yet.
    ~PerformanceTracker();
    PerformanceTracker(const PerformanceTracker&) = delete;
    PerformanceTracker& operator=(const PerformanceTracker&) = delete;

    // Asks the thread to end at its next due tick.
    void stop();
    // Waits for the thread to end; the thread's own outcome is discarded. A second call does
    // nothing.
    void join();

    // Writes "performance.prof", "performance.svg", "performance-reversed.svg",
    // "performance/timeline_axis.svg" and the thread and native-thread charts, and returns the
    // report page's timeline entries. The timelines start afresh afterwards; the counts do not.
    Result<std::vector<report::TimelineHTMLElement>> dump_profile(
        vrk_crypt::Archiver& archiver,
        const memory::memorytracking::ReadFunctionLocations& functions,
        const flamegraph::CallstackCleaner& cleaner);

    const std::shared_ptr<PerformanceTrackerInner>& inner() const { return inner_; }

  private:
    std::shared_ptr<PerformanceTrackerInner> inner_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

}  // namespace quorvex::performance
