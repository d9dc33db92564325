#include "performance/sampler.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "allocator/thread_state.h"
#include "performance/process_sources.h"
#include "tracker/broken_state.h"
#include "util/checked.h"
#include "util/hashmap.h"
#include "util/log.h"
#include "util/own_thread_signals.h"
#include "util/panic.h"

namespace quorvex::performance {

using allocator::prevent_tracking;

namespace {

constexpr std::string_view kLogTarget = "quorvex::performance::sampler";

// The thread's name. The kernel keeps at most 15 bytes of a thread name, so what tools and the
// panic hook see is its first 15 bytes, "PerformanceTrac".
constexpr std::string_view kThreadName = "PerformanceTracker";
constexpr size_t kKernelThreadNameBytes = 15;

// Plain memory: set once, never cleared, and still set in a forked child.
constinit std::atomic<ChildSampler*> CHILD_SAMPLER{nullptr};

void name_this_thread() {
    const std::string name(kThreadName.substr(0, kKernelThreadNameBytes));
    // A thread without its name samples just as well.
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

// Ticks every SAMPLING_PERIOD on a fixed grid from the start: a late tick is followed at once by
// the ones that fell due meanwhile, so none is skipped and the grid never shifts. Between ticks
// the thread waits for the next one's deadline, and nothing else wakes it but a stop: an idle
// program sees this thread wake about 21 times a second, and the end of a job, which waits for
// this thread, need not wait for its next tick.
void run_ticks(PerformanceTrackerInner& inner, SamplerClock& clock) {
    const SamplerClock::duration period = SAMPLING_PERIOD;
    SamplerClock::time_point next = clock.now() + period;
    while (true) {
        if (!inner.is_running() || tracker::PROFILING_BROKEN.is_broken()) return;
        if (clock.now() >= next) {
            tracker::failpoint("performance_thread");
            if (tracker::PROFILING_BROKEN.is_broken()) return;
            inner.add_all_samples();
            next += period;
        } else {
            clock.wait_until(next);
        }
    }
}

// The sampler thread's body. Nothing leaves it but a forced unwind (the thread being ended),
// which must go on: a panic has already marked profiling broken through the panic hook, and
// any other failure is marked here.
void performance_thread_main(std::shared_ptr<PerformanceTrackerInner> inner,
                             std::shared_ptr<SamplerClock> clock) {
    prevent_tracking().forever();
    try {
        name_this_thread();
        run_ticks(*inner, *clock);
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const Panic&) {
    } catch (const std::exception& error) {
        log::error(kLogTarget, "quorvex: sampler thread failed: {}", error.what());
        tracker::PROFILING_BROKEN.set_broken();
    } catch (...) {
        log::error(kLogTarget, "quorvex: sampler thread failed");
        tracker::PROFILING_BROKEN.set_broken();
    }
}

}  // namespace

void set_child_sampler(ChildSampler* sampler) {
    QUORVEX_ASSERT(sampler != nullptr, "the child sampler must not be null");
    ChildSampler* expected = nullptr;
    if (!CHILD_SAMPLER.compare_exchange_strong(expected, sampler, std::memory_order_acq_rel)) {
        panic("The child sampler was already registered");
    }
}

ChildSampler* child_sampler() { return CHILD_SAMPLER.load(std::memory_order_acquire); }

SamplerClock::time_point SteadySamplerClock::now() { return std::chrono::steady_clock::now(); }

void SteadySamplerClock::wait_until(time_point deadline) {
    std::unique_lock lock(mutex_);
    interrupted_changed_.wait_until(lock, deadline, [this] { return interrupted_; });
}

void SteadySamplerClock::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    interrupted_changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The shared state.

PerformanceTrackerInner::PerformanceTrackerInner()
    : PerformanceTrackerInner(std::make_unique<ThreadTableSources>()) {}

PerformanceTrackerInner::PerformanceTrackerInner(std::unique_ptr<SampleSources> sources)
    : callstack_counts_(util::new_hashmap<report::CallstackStatusKey, size_t>()),
      callstack_timelines_(TIMELINE_ALLOWED_SAMPLES),
      native_thread_timelines_(TIMELINE_ALLOWED_SAMPLES),
      sources_(std::move(sources)) {
    QUORVEX_ASSERT(sources_ != nullptr, "the sample sources must not be null");
}

void PerformanceTrackerInner::add_all_samples() {
    std::vector<CallstackItem> callstack_items;
    std::vector<NativeThreadItem> native_items;

    // No lock of ours is held while the children are asked.
    if (ChildSampler* children = child_sampler()) {
        for (ProcessPerformanceSample& sample : children->run_command_in_children_blocking()) {
            add_process_sample(std::move(sample), callstack_items, native_items);
        }
    }

    ProcessPerformanceSample own;
    {
        std::lock_guard lock(process_info_mutex_);
        own = ProcessPerformanceSample::current_process(process_info_, *sources_);
    }
    add_process_sample(std::move(own), callstack_items, native_items);

    {
        std::lock_guard lock(callstack_timelines_mutex_);
        callstack_timelines_.add_time_slice(std::move(callstack_items));
    }
    {
        std::lock_guard lock(native_thread_timelines_mutex_);
        native_thread_timelines_.add_time_slice(std::move(native_items));
    }
}

void PerformanceTrackerInner::add_process_sample(ProcessPerformanceSample sample,
                                                 std::vector<CallstackItem>& callstack_items,
                                                 std::vector<NativeThreadItem>& native_items) {
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks),
                                  callstack_items);
    native_items.reserve(native_items.size() + sample.native_threads.size());
    for (const auto& [function, counts] : sample.native_threads) {
        native_items.emplace_back(NativeThreadTimelineKey{sample.pid, function}, counts);
    }
}

void PerformanceTrackerInner::add_process_callstack_samples(
    ProcessUid pid, std::vector<PythonThreadCallstack> callstacks,
    std::vector<CallstackItem>& items) {
    std::lock_guard lock(callstack_counts_mutex_);
    items.reserve(items.size() + callstacks.size());
    for (PythonThreadCallstack& entry : callstacks) {
        auto [counted, inserted] = callstack_counts_.try_emplace(
            report::CallstackStatusKey{
                std::make_shared<const Callstack>(std::move(entry.callstack)), entry.status},
            0);
        counted->second = util::saturating_add(counted->second, size_t{1});
        // The timeline shares the count's stack: a thread's slots hold one copy of every stack
        // however often it is sampled.
        items.emplace_back(CallstackTimelineKey{pid, entry.thread},
                           CallstackWithStatus::sampled(entry.status, counted->first.callstack));
    }
}

Status PerformanceTrackerInner::dump_flamegraphs(vrk_crypt::Archiver& archiver,
                                                 const memory::ReadFunctionLocations& functions,
                                                 const memory::CallstackCleaner& cleaner) {
    std::lock_guard lock(callstack_counts_mutex_);
    return report::dump_flamegraphs(callstack_counts_, archiver, functions, cleaner);
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTrackerInner::dump_timelines(
    vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
    const memory::CallstackCleaner& cleaner) {
    // Both locks are held until the files are written (released native first): a tick that
    // comes meanwhile waits rather than adding to one timeline and not the other.
    std::lock_guard callstacks_lock(callstack_timelines_mutex_);
    CallstackTimelines callstack_samples =
        std::exchange(callstack_timelines_, CallstackTimelines(TIMELINE_ALLOWED_SAMPLES));
    std::lock_guard native_lock(native_thread_timelines_mutex_);
    NativeThreadJobSamples native_samples =
        std::exchange(native_thread_timelines_, NativeThreadJobSamples(TIMELINE_ALLOWED_SAMPLES));

    report::CallstackTimeline callstack_timeline = std::move(callstack_samples).finish();
    const uint64_t total_ms = util::saturating_mul(callstack_timeline.number_of_timeslices(),
                                                   static_cast<uint64_t>(SAMPLING_PERIOD.count()));
    const std::string axis =
        QUORVEX_TRY_CONTEXT(report::dump_timeline_axis(total_ms), "Failed to dump timeline axis");
    report::NativeThreadTimeline native_timeline = std::move(native_samples).finish();
    QUORVEX_TRY(archiver.add_file("performance/timeline_axis.svg", std::string_view(axis)));
    return report::dump_timelines(std::move(callstack_timeline), std::move(native_timeline),
                                  archiver, functions, cleaner);
}

// ---------------------------------------------------------------------------------------------
// The tracker.

PerformanceTracker::PerformanceTracker()
    : PerformanceTracker(
          [] {
              auto no_tracking = prevent_tracking();
              return std::make_shared<PerformanceTrackerInner>();
          }(),
          [] {
              auto no_tracking = prevent_tracking();
              return std::make_shared<SteadySamplerClock>();
          }()) {}

PerformanceTracker::PerformanceTracker(std::shared_ptr<PerformanceTrackerInner> inner,
                                       std::shared_ptr<SamplerClock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {
    QUORVEX_ASSERT(inner_ != nullptr && clock_ != nullptr,
                   "the sampler needs its state and its clock");
    auto no_tracking = prevent_tracking();
    try {
        start_own_threads([&] { thread_.emplace(performance_thread_main, inner_, clock_); });
    } catch (const std::system_error& error) {
        panic(std::string("Failed to start the PerformanceTracker thread: ") + error.what());
    }
}

PerformanceTracker::~PerformanceTracker() {
    auto no_tracking = prevent_tracking();
    stop();
    join();
    // Released here rather than after the body, so that freeing the shared state (when this
    // was its last holder) happens under the guard too.
    inner_.reset();
    clock_.reset();
}

void PerformanceTracker::stop() {
    inner_->finish();
    // After the flag: a thread that wakes from this sees it.
    clock_->interrupt();
}

void PerformanceTracker::join() {
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (!thread || !thread->joinable()) return;
    // The sampler thread never holds the tracker, so it cannot be the one joining here; were it
    // so, joining would fail, and leaving it detached is the only way out.
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
        return;
    }
    thread->join();
}

Result<std::vector<report::TimelineHTMLElement>> PerformanceTracker::dump_profile(
    vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
    const memory::CallstackCleaner& cleaner) {
    QUORVEX_TRY_CONTEXT(inner_->dump_flamegraphs(archiver, functions, cleaner),
                        "Failed to dump flamegraphs");
    return with_context(inner_->dump_timelines(archiver, functions, cleaner),
                        "Failed to dump timelines");
}

}  // namespace quorvex::performance
