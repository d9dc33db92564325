#pragma once

// The sampler of a job: a thread "PerformanceTracker" that every 47 ms takes one time slice of
// samples (first every connected child process's, then this process's) and keeps, for the
// report, a count per (call stack, thread state), a bounded timeline per thread and a bounded
// timeline of native-thread states per starting library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "linux/threads.h"
#include "memory/callstack.h"
#include "performance/callstack_timelines.h"
#include "performance/native_threads_chart.h"
#include "performance/process_sample.h"
#include "performance/runtime_flamegraphs.h"
#include "performance/thread_timelines.h"
#include "performance/time_axis.h"
#include "performance/timeline.h"
#include "util/error.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::performance {

// The time between two ticks; also what one timeline slice stands for in the report.
inline constexpr std::chrono::milliseconds SAMPLING_PERIOD{47};
// Slots that each timeline keeps per key, whatever the job's length.
inline constexpr uint32_t TIMELINE_ALLOWED_SAMPLES = 1000;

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

// The sampler thread's time: a monotonic clock, and a wait for the next tick that a stop cuts
// short. Tests substitute a virtual one.
class SamplerClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~SamplerClock() = default;
    virtual time_point now() = 0;
    // Returns at `deadline`, or earlier once `interrupt` has been called (at once when it was
    // called before: an interruption is never undone).
    virtual void wait_until(time_point deadline) = 0;
    virtual void interrupt() = 0;
};

// std::chrono::steady_clock, and a wait on a condition variable with that clock's deadline.
class SteadySamplerClock final : public SamplerClock {
  public:
    time_point now() override;
    void wait_until(time_point deadline) override;
    void interrupt() override;

  private:
    std::mutex mutex_;
    std::condition_variable interrupted_changed_;
    bool interrupted_ = false;
};

using NativeThreadTimelineKey = std::pair<ProcessUid, FunctionId>;
using NativeThreadJobSamples =
    timeline::JobSamples<NativeThreadTimelineKey, ThreadStatusCounts, MeanThreadStatusCount>;
// One native-thread group's item of a tick.
using NativeThreadItem = std::pair<NativeThreadTimelineKey, ThreadStatusCounts>;

// What the tracker and its thread share. Each of the three collections has its own lock; a tick
// takes them one at a time, never two together (see add_all_samples); dump_timelines takes both
// timeline locks, the call stacks' first.
class PerformanceTrackerInner {
  public:
    // Samples this process from the frame hook's and the thread-creation hook's tables.
    PerformanceTrackerInner();
    // Samples this process from `sources` (tests).
    explicit PerformanceTrackerInner(std::unique_ptr<SampleSources> sources);
    PerformanceTrackerInner(const PerformanceTrackerInner&) = delete;
    PerformanceTrackerInner& operator=(const PerformanceTrackerInner&) = delete;

    bool is_running() const { return !finished_.load(std::memory_order_acquire); }
    void finish() { finished_.store(true, std::memory_order_release); }

    // One tick: the children's samples (when a child sampler is registered), then this
    // process's, go into the counts and become one time slice of each timeline.
    void add_all_samples();

    // Counts every thread's (call stack, state) once and appends its timeline item to `items`.
    void add_process_callstack_samples(ProcessUid pid,
                                       std::vector<PythonThreadCallstack> callstacks,
                                       std::vector<CallstackItem>& items);

    // Writes the runtime profile and flame graphs from the counts, which stay as they are.
    Status dump_flamegraphs(vrk_crypt::Archiver& archiver,
                            const memory::ReadFunctionLocations& functions,
                            const memory::CallstackCleaner& cleaner);

    // Writes the time axis, the thread timelines and the native-thread charts; both timelines
    // start afresh.
    Result<std::vector<report::TimelineHTMLElement>> dump_timelines(
        vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
        const memory::CallstackCleaner& cleaner);

    // Runs `f` on the collection with its lock held.
    template <class F>
    decltype(auto) with_callstack_counts(F&& f) {
        std::lock_guard lock(callstack_counts_mutex_);
        return std::forward<F>(f)(callstack_counts_);
    }
    template <class F>
    decltype(auto) with_callstack_timelines(F&& f) {
        std::lock_guard lock(callstack_timelines_mutex_);
        return std::forward<F>(f)(std::as_const(callstack_timelines_).threads());
    }
    template <class F>
    decltype(auto) with_native_thread_timelines(F&& f) {
        std::lock_guard lock(native_thread_timelines_mutex_);
        return std::forward<F>(f)(std::as_const(native_thread_timelines_));
    }

  private:
    // Turns one process's sample into counts and items.
    void add_process_sample(ProcessPerformanceSample sample,
                            std::vector<CallstackItem>& callstack_items,
                            std::vector<NativeThreadItem>& native_items);

    std::mutex callstack_counts_mutex_;
    report::CallstackCounts callstack_counts_;
    std::mutex callstack_timelines_mutex_;
    CallstackTimelines callstack_timelines_;
    std::mutex native_thread_timelines_mutex_;
    NativeThreadJobSamples native_thread_timelines_;
    std::atomic<bool> finished_{false};
    // The reader of this process's thread states and the sources of its stacks and native
    // threads; held only around one ProcessPerformanceSample::current_process.
    std::mutex process_info_mutex_;
    linux::ProcessInformation process_info_;
    std::unique_ptr<SampleSources> sources_;
};

// A job's sampler. Creating it starts the thread; the first tick comes one period later.
class PerformanceTracker {
  public:
    PerformanceTracker();
    // Starts the thread on `inner` with `clock` as its time (tests).
    PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner,
                       std::shared_ptr<SamplerClock> clock);
    // Stops and joins the thread when that has not happened yet.
    ~PerformanceTracker();
    PerformanceTracker(const PerformanceTracker&) = delete;
    PerformanceTracker& operator=(const PerformanceTracker&) = delete;

    // Asks the thread to end: a thread waiting for its next tick ends at once, one in a tick
    // right after it.
    void stop();
    // Waits for the thread to end; the thread's own outcome is discarded. A second call does
    // nothing.
    void join();

    // Writes "performance.prof", "performance.svg", "performance-reversed.svg",
    // "performance/timeline_axis.svg" and the thread and native-thread charts, and returns the
    // report page's timeline entries. The timelines start afresh afterwards; the counts do not.
    Result<std::vector<report::TimelineHTMLElement>> dump_profile(
        vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
        const memory::CallstackCleaner& cleaner);

    const std::shared_ptr<PerformanceTrackerInner>& inner() const { return inner_; }

  private:
    std::shared_ptr<PerformanceTrackerInner> inner_;
    std::shared_ptr<SamplerClock> clock_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

}  // namespace quorvex::performance
