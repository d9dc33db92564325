// The job's sampler: its tick schedule (on a virtual clock, so that no test depends on how the
// machine schedules threads), what one tick records, and the profile dump.

#include "performance/sampler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "performance/keep_libpython.h"
#include "performance/report_fakes.h"
#include "tracker/broken_state.h"
#include "util/panic.h"

namespace quorvex::performance {
namespace {

using namespace std::chrono_literals;
using memory::CallSiteId;
using memory::LineNumberInfo;
using report::CallstackStatusKey;
using testing::DropOutermost;
using testing::FakeFunctions;
using testing::MemoryArchiver;

using TimePoint = SamplerClock::time_point;
using Duration = SamplerClock::duration;

constexpr TimePoint kEpoch{};

Callstack stack_of(std::initializer_list<uint64_t> functions) {
    std::vector<CallSiteId> calls;
    uint32_t line = 1;
    for (uint64_t function : functions) {
        calls.emplace_back(FunctionId(function), LineNumberInfo::LineNumber(line++));
    }
    return Callstack::from_vec(std::move(calls));
}

// Thread ids above the kernel's largest possible id: /proc never lists them, so this process's
// sample gives them the state Other.
constexpr uint64_t kFakeTid = uint64_t{1} << 40;

uint64_t own_pid() { return static_cast<uint64_t>(::getpid()); }

// Time that passes only when the sampler waits for its next tick (or a tick says so). A limit
// holds the sampler at a chosen instant: a wait for a deadline past it waits until the limit
// moves or the wait is interrupted. Every wait's deadline is recorded.
class VirtualClock : public SamplerClock {
  public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void wait_until(TimePoint deadline) override {
        std::unique_lock lock(mutex_);
        waits_.push_back(deadline - kEpoch);
        if (deadline > limit_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return interrupted_ || deadline <= limit_; });
            held_ = false;
        }
        if (!interrupted_) now_ = std::max(now_, deadline);
    }

    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        changed_.notify_all();
    }

    // A tick that takes `length`.
    void advance(Duration length) {
        std::lock_guard lock(mutex_);
        now_ += length;
    }

    void hold_at(TimePoint limit) {
        std::lock_guard lock(mutex_);
        limit_ = limit;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            limit_ = TimePoint::max();
        }
        changed_.notify_all();
    }
    // Waits until the sampler waits against the limit.
    void await_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }

    // The deadline of every wait, from the epoch.
    std::vector<Duration> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_ = kEpoch;
    TimePoint limit_ = TimePoint::max();
    bool held_ = false;
    bool interrupted_ = false;
    std::vector<Duration> waits_;
};

// This process's Python threads as the test sets them; no thread of this process counts as a
// native thread.
class FakeSources : public SampleSources {
  public:
    std::vector<std::pair<ThreadId, Callstack>> python_callstacks() override {
        std::lock_guard lock(mutex_);
        return stacks_;
    }
    std::function<std::optional<FunctionId>(ThreadId)> native_thread_snapshot() override {
        return [](ThreadId) -> std::optional<FunctionId> { return std::nullopt; };
    }

    void set_stacks(std::vector<std::pair<ThreadId, Callstack>> stacks) {
        std::lock_guard lock(mutex_);
        stacks_ = std::move(stacks);
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<ThreadId, Callstack>> stacks_;
};

// The child sampler of this test program: registration is once per process, so every test
// shares this one and sets what it answers.
class FakeChildren : public ChildSampler {
  public:
    // Told the call's number, from 1.
    using Answer = std::function<std::vector<ProcessPerformanceSample>(int call)>;

    std::vector<ProcessPerformanceSample> run_command_in_children_blocking() override {
        Answer answer;
        int call;
        {
            std::lock_guard lock(mutex_);
            call = ++calls_;
            answer = answer_;
        }
        changed_.notify_all();
        return answer ? answer(call) : std::vector<ProcessPerformanceSample>{};
    }

    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        calls_ = 0;
    }
    void reset() { answer_with(nullptr); }

    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits up to `limit` for `count` calls.
    bool await_calls(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_;
    int calls_ = 0;
};

FakeChildren& children() {
    static FakeChildren* registered = [] {
        auto* fake = new FakeChildren();
        set_child_sampler(fake);
        return fake;
    }();
    return *registered;
}

struct Inner {
    std::shared_ptr<PerformanceTrackerInner> inner;
    FakeSources* sources;
};

Inner make_inner() {
    auto sources = std::make_unique<FakeSources>();
    FakeSources* raw = sources.get();
    return {std::make_shared<PerformanceTrackerInner>(std::move(sources)), raw};
}

// A tracker on a virtual clock. The clock is released before the tracker is dropped, so a
// failed assertion does not leave the destructor joining a held thread.
struct VirtualTracker {
    std::shared_ptr<VirtualClock> clock;
    PerformanceTracker tracker;

    VirtualTracker(std::shared_ptr<PerformanceTrackerInner> inner,
                   std::shared_ptr<VirtualClock> virtual_clock)
        : clock(std::move(virtual_clock)), tracker(std::move(inner), clock) {}
    ~VirtualTracker() { clock->release(); }
};

using Keys = std::vector<std::pair<uint64_t, uint64_t>>;

Keys callstack_keys(PerformanceTrackerInner& inner) {
    return inner.with_callstack_timelines([](const CallstackJobSamples& samples) {
        Keys keys;
        for (const auto& [key, _] : samples.samples()) {
            keys.emplace_back(key.first.value, key.second.value);
        }
        return keys;
    });
}

Keys native_keys(PerformanceTrackerInner& inner) {
    return inner.with_native_thread_timelines([](const NativeThreadJobSamples& samples) {
        Keys keys;
        for (const auto& [key, _] : samples.samples()) {
            keys.emplace_back(key.first.value, key.second.as_u64());
        }
        return keys;
    });
}

uint32_t slices(PerformanceTrackerInner& inner) {
    uint32_t callstacks = inner.with_callstack_timelines(
        [](const CallstackJobSamples& samples) { return samples.past_timeslices(); });
    uint32_t natives = inner.with_native_thread_timelines(
        [](const NativeThreadJobSamples& samples) { return samples.past_timeslices(); });
    EXPECT_EQ(callstacks, natives) << "the two timelines are fed in lockstep";
    return callstacks;
}

using Counts = std::map<std::pair<std::string, ThreadStatus>, size_t>;

std::pair<std::string, ThreadStatus> counted(const Callstack& stack, ThreadStatus status) {
    return {fmt::format("{}", stack), status};
}

Counts counts_of(PerformanceTrackerInner& inner) {
    return inner.with_callstack_counts([](const report::CallstackCounts& counts) {
        Counts out;
        for (const auto& [key, count] : counts) out[counted(key.stack(), key.status)] = count;
        return out;
    });
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class Sampler : public ::testing::Test {
  protected:
    void SetUp() override { children().reset(); }
    void TearDown() override { children().reset(); }
};

// ---------------------------------------------------------------------------------------------
// The schedule.

TEST_F(Sampler, AJobShorterThanOnePeriodRecordsNothing) {
    auto [inner, sources] = make_inner();
    sources->set_stacks({{ThreadId{kFakeTid}, stack_of({1, 2})}});
    auto clock = std::make_shared<VirtualClock>();
    // The stop comes while the thread waits for its first tick, held at 20 ms.
    clock->hold_at(kEpoch + 20ms);
    VirtualTracker job(inner, clock);
    clock->await_held();

    job.tracker.stop();
    job.tracker.join();

    // The stop cut the wait short: the thread ended without the first tick at 47 ms (and without
    // the limit being released), and nothing was sampled.
    EXPECT_EQ(clock->waits(), std::vector<Duration>{47ms});
    EXPECT_EQ(clock->now() - kEpoch, 0ms);
    EXPECT_EQ(children().calls(), 0);
    EXPECT_TRUE(counts_of(*inner).empty());
    EXPECT_EQ(slices(*inner), 0u);
    EXPECT_TRUE(callstack_keys(*inner).empty());
    EXPECT_TRUE(native_keys(*inner).empty());

    MemoryArchiver archive;
    auto elements = job.tracker.dump_profile(archive, FakeFunctions(), DropOutermost());
    ASSERT_TRUE(elements) << elements.error().chain();
    EXPECT_TRUE(elements->empty());
    EXPECT_EQ(archive.at("performance.prof"), report::kNoRuntimeDataLine);
}

TEST_F(Sampler, ALateTickIsFollowedAtOnceByTheTicksDueMeanwhileAndTheGridHolds) {
    auto [inner, sources] = make_inner();
    auto clock = std::make_shared<VirtualClock>();
    std::mutex mutex;
    std::vector<Duration> tick_times;
    children().answer_with([&, inner = inner.get()](int call) {
        {
            std::lock_guard lock(mutex);
            tick_times.push_back(clock->now() - kEpoch);
        }
        if (call == 2) clock->advance(200ms);
        if (call == 10) inner->finish();
        return std::vector<ProcessPerformanceSample>{};
    });
    VirtualTracker job(inner, clock);
    job.tracker.join();

    // Ticks 3 to 6 fell due at 141, 188, 235 and 282 ms, during the second tick, which ended at
    // 294 ms; tick 7 comes on the original grid, at 7 × 47 ms.
    std::lock_guard lock(mutex);
    EXPECT_EQ(tick_times, (std::vector<Duration>{47ms, 94ms, 294ms, 294ms, 294ms, 294ms, 329ms,
                                                 376ms, 423ms, 470ms}));
    // The stop asked for during the tenth tick ended the thread right after it, not when the
    // eleventh fell due at 517 ms.
    EXPECT_EQ(clock->now() - kEpoch, 470ms);
    EXPECT_EQ(slices(*inner), 10u);
    // Between ticks the thread waited once, for the next tick's deadline, and never before a
    // tick that was already due.
    EXPECT_EQ(clock->waits(), (std::vector<Duration>{47ms, 94ms, 329ms, 376ms, 423ms, 470ms}));
}

// A long job (its timeline slots stand for 16 ticks at the end) with a tick that takes 2 s, as
// under heavy load: threads that lived for a tick or a few are drawn as running where they ran,
// not started before and finished after, also when they ran only in the ticks that caught up
// after the slow one, and when they ran only in the job's last ticks, which fill no whole slot.
TEST_F(Sampler, ShortThreadsOfALongJobAreDrawnWhereTheyRan) {
    auto [inner, sources] = make_inner();
    auto clock = std::make_shared<VirtualClock>();
    constexpr int kTicks = 9005;
    constexpr int kSlowTick = 4000;
    constexpr uint64_t kPid = 100;
    struct ShortThread {
        uint64_t tid;
        int first_tick;
        int last_tick;
        bool ends_before_the_job;
    };
    std::vector<ShortThread> threads;
    for (int i = 0; i < 40; ++i) {
        const int tick = 150 + 211 * i;
        threads.push_back({uint64_t(1000 + i), tick, tick, true});
    }
    // Ticks 4001 to 4042 fell due during the slow tick and come back to back after it.
    threads.push_back({2000, kSlowTick + 2, kSlowTick + 4, true});
    threads.push_back({2001, kTicks - 3, kTicks, false});

    FakeFunctions functions;
    functions.names[1] = {"main", "app.py"};
    const auto name_of = [](uint64_t tid) { return fmt::format("short_{}_fn", tid); };
    for (const ShortThread& t : threads) functions.names[t.tid] = {name_of(t.tid), "tasks.py"};

    children().answer_with([&, inner = inner.get()](int tick) {
        ProcessPerformanceSample child;
        child.pid = ProcessUid{kPid};
        child.python_thread_callstacks.push_back(
            {ThreadId{1}, stack_of({9, 1}), ThreadStatus::Running});
        for (const ShortThread& t : threads) {
            if (t.first_tick <= tick && tick <= t.last_tick) {
                child.python_thread_callstacks.push_back(
                    {ThreadId{t.tid}, stack_of({9, 1, t.tid}), ThreadStatus::Running});
            }
        }
        if (tick == kSlowTick) clock->advance(2s);
        if (tick == kTicks) inner->finish();
        return std::vector<ProcessPerformanceSample>{child};
    });
    VirtualTracker job(inner, clock);
    job.tracker.join();
    ASSERT_EQ(slices(*inner), static_cast<uint32_t>(kTicks));

    MemoryArchiver archive;
    auto elements = job.tracker.dump_profile(archive, functions, DropOutermost());
    ASSERT_TRUE(elements) << elements.error().chain();
    // The axis covers every tick, the last ones included.
    EXPECT_TRUE(archive.at("performance/timeline_axis.svg") ==
                report::dump_timeline_axis(uint64_t{kTicks} * 47).value())
        << "not the axis of " << kTicks << " ticks";
    std::map<std::string, std::string> svg_of_title;
    for (const report::TimelineHTMLElement& element : *elements) {
        if (const auto* timeline = std::get_if<report::ThreadTimeline>(&element)) {
            svg_of_title[timeline->title] = archive.at(timeline->path);
        }
    }
    for (const ShortThread& t : threads) {
        SCOPED_TRACE(t.tid);
        const std::string title = fmt::format("Thread {} timeline", t.tid);
        ASSERT_TRUE(svg_of_title.contains(title));
        const std::string& svg = svg_of_title[title];
        EXPECT_NE(svg.find(name_of(t.tid)), std::string::npos) << "never drawn running";
        EXPECT_NE(svg.find("Unstarted thread"), std::string::npos);
        EXPECT_EQ(svg.find("Finished thread") != std::string::npos, t.ends_before_the_job);
    }
}

TEST_F(Sampler, TheThreadIsNamedAndTicksNoEarlierThanItsGridOnTheRealClock) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> tick_times;
    std::string thread_name;
    children().answer_with([&](int) {
        char name[32] = "";
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        tick_times.push_back(std::chrono::steady_clock::now());
        thread_name = name;
        return std::vector<ProcessPerformanceSample>{};
    });
    const auto created = std::chrono::steady_clock::now();
    PerformanceTracker tracker;
    ASSERT_TRUE(children().await_calls(3, 60s));
    tracker.stop();
    tracker.join();

    std::lock_guard lock(mutex);
    // The kernel keeps 15 bytes of a thread's name.
    EXPECT_EQ(thread_name, "PerformanceTrac");
    ASSERT_GE(tick_times.size(), 3u);
    for (size_t i = 0; i < tick_times.size(); ++i) {
        EXPECT_GE(tick_times[i] - created, static_cast<int>(i + 1) * SAMPLING_PERIOD)
            << "tick " << i + 1;
    }
    // This process was sampled from its own thread tables: its threads, which no thread-creation
    // hook saw start, count under the unidentified function.
    const Keys natives = native_keys(*tracker.inner());
    EXPECT_NE(std::find(natives.begin(), natives.end(),
                        std::pair{own_pid(), FunctionId::UNKNOWN.as_u64()}),
              natives.end());
    EXPECT_EQ(slices(*tracker.inner()), tick_times.size());
}

TEST_F(Sampler, ADroppedTrackerHasStoppedAndJoinedItsThread) {
    auto [inner, sources] = make_inner();
    {
        PerformanceTracker tracker(inner, std::make_shared<SteadySamplerClock>());
        ASSERT_TRUE(children().await_calls(1, 60s));
    }
    // The thread held the shared state until it ended.
    EXPECT_EQ(inner.use_count(), 1);
    EXPECT_FALSE(inner->is_running());
    const int calls = children().calls();
    std::this_thread::sleep_for(3 * SAMPLING_PERIOD);
    EXPECT_EQ(children().calls(), calls);
}

TEST_F(Sampler, AJoinedTrackerCanBeJoinedAgain) {
    auto [inner, sources] = make_inner();
    PerformanceTracker tracker(inner, std::make_shared<VirtualClock>());
    tracker.stop();
    tracker.join();
    tracker.join();
    EXPECT_EQ(inner.use_count(), 2);
}

#ifdef QUORVEX_ASSERTIONS
// Runs a tracker until the failpoint's panic ends its thread (no stop is asked for): 0 when
// profiling is broken and nothing was sampled.
int run_until_the_failpoint_ends_the_thread() {
    tracker::install_panic_hook();
    auto [inner, sources] = make_inner();
    PerformanceTracker tracker(inner, std::make_shared<VirtualClock>());
    tracker.join();
    const bool sampled = children().calls() != 0 || slices(*inner) != 0;
    return tracker::PROFILING_BROKEN.is_broken() && !sampled ? 0 : 1;
}
#endif

TEST_F(Sampler, APanicOnTheSamplerThreadBreaksProfilingAndEndsOnlyThatThread) {
#ifndef QUORVEX_ASSERTIONS
    GTEST_SKIP() << "failpoints exist only in the build with internal assertions";
#else
    // In a process of its own: the failpoint selection is read once per process, and broken
    // profiling stays broken.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(::setenv("QUORVEX_FAILPOINT", "performance_thread", 1), 0);
    EXPECT_EXIT(std::_Exit(run_until_the_failpoint_ends_the_thread()), ::testing::ExitedWithCode(0),
                "thread 'PerformanceTrac' panicked at 'Failpoint injected: performance_thread'");
    ::unsetenv("QUORVEX_FAILPOINT");
#endif
}

// ---------------------------------------------------------------------------------------------
// One tick.

TEST_F(Sampler, ATickTakesTheChildrenFirstThenThisProcess) {
    const Callstack a = stack_of({1, 2});
    const Callstack b = stack_of({1, 3, 4});
    const FunctionId libfoo(0xF00), libbar(0xBA2);

    struct Case {
        const char* name;
        std::vector<std::pair<FunctionId, ThreadStatusCounts>> child_natives;
        Keys expected_native_keys;
    };
    const std::vector<Case> cases = {
        {"a child without native threads adds no native item", {}, {}},
        {"one native item per starting library, in the sample's order",
         {{libfoo, ThreadStatusCounts{{1, 0, 2, 0}}}, {libbar, ThreadStatusCounts{{0, 3, 0, 0}}}},
         {{100, 0xF00}, {100, 0xBA2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [inner, sources] = make_inner();
        sources->set_stacks({{ThreadId{kFakeTid + 1}, b}});
        children().answer_with([&](int) {
            ProcessPerformanceSample first;
            first.pid = ProcessUid{100};
            first.python_thread_callstacks = {{ThreadId{11}, a, ThreadStatus::Running}};
            for (const auto& [function, counts] : c.child_natives) {
                first.native_threads.insert({function, counts});
            }
            ProcessPerformanceSample second;
            second.pid = ProcessUid{200};
            second.python_thread_callstacks = {{ThreadId{21}, a, ThreadStatus::Waiting}};
            return std::vector<ProcessPerformanceSample>{first, second};
        });

        inner->add_all_samples();

        EXPECT_EQ(callstack_keys(*inner), (Keys{{100, 11}, {200, 21}, {own_pid(), kFakeTid + 1}}));
        EXPECT_EQ(native_keys(*inner), c.expected_native_keys);
        EXPECT_EQ(slices(*inner), 1u);
        // A thread of this process that /proc does not list is Other.
        EXPECT_EQ(counts_of(*inner), (Counts{
                                         {counted(a, ThreadStatus::Running), 1},
                                         {counted(a, ThreadStatus::Waiting), 1},
                                         {counted(b, ThreadStatus::Other), 1},
                                     }));
        inner->with_callstack_timelines([&](const CallstackJobSamples& samples) {
            auto found = samples.samples().find({ProcessUid{200}, ThreadId{21}});
            ASSERT_NE(found, samples.samples().end());
            EXPECT_EQ(found->second.chosen.expand(),
                      std::vector<CallstackWithStatus>{CallstackWithStatus::sampled(
                          ThreadStatus::Waiting, std::make_shared<const Callstack>(a))});
        });
        inner->with_native_thread_timelines([&](const NativeThreadJobSamples& samples) {
            for (const auto& [function, counts] : c.child_natives) {
                auto found = samples.samples().find({ProcessUid{100}, function});
                ASSERT_NE(found, samples.samples().end());
                EXPECT_EQ(found->second.chosen.expand(), std::vector<ThreadStatusCounts>{counts});
            }
        });
    }
}

TEST_F(Sampler, ThreadsWithTheSameStackAndStateAddToOneCount) {
    auto [inner, sources] = make_inner();
    const Callstack shared = stack_of({7, 8, 9});
    sources->set_stacks({{ThreadId{kFakeTid + 1}, shared}, {ThreadId{kFakeTid + 2}, shared}});

    inner->add_all_samples();
    EXPECT_EQ(counts_of(*inner), (Counts{{counted(shared, ThreadStatus::Other), 2}}));
    inner->add_all_samples();
    EXPECT_EQ(counts_of(*inner), (Counts{{counted(shared, ThreadStatus::Other), 4}}));
    EXPECT_EQ(callstack_keys(*inner), (Keys{{own_pid(), kFakeTid + 1}, {own_pid(), kFakeTid + 2}}));
    // The timelines hold the count's copy of the stack, not one per sample.
    const Callstack* counted_stack =
        inner->with_callstack_counts([](const report::CallstackCounts& counts) {
            return counts.begin()->first.callstack.get();
        });
    inner->with_callstack_timelines([&](const CallstackJobSamples& samples) {
        for (const auto& [key, thread] : samples.samples()) {
            for (const CallstackWithStatus& slot : thread.chosen.items) {
                ASSERT_NE(slot.as_sampled(), nullptr);
                EXPECT_EQ(slot.as_sampled()->callstack.get(), counted_stack);
            }
        }
    });
}

TEST_F(Sampler, ACountAtTheLargestValueStaysThere) {
    auto [inner, sources] = make_inner();
    const Callstack full = stack_of({1});
    const Callstack other = stack_of({2});
    inner->with_callstack_counts([&](report::CallstackCounts& counts) {
        counts[CallstackStatusKey{std::make_shared<const Callstack>(full), ThreadStatus::Other}] =
            std::numeric_limits<size_t>::max();
    });
    sources->set_stacks({{ThreadId{kFakeTid + 1}, full}, {ThreadId{kFakeTid + 2}, other}});

    inner->add_all_samples();
    EXPECT_EQ(counts_of(*inner),
              (Counts{{counted(full, ThreadStatus::Other), std::numeric_limits<size_t>::max()},
                      {counted(other, ThreadStatus::Other), 1}}));
}

// ---------------------------------------------------------------------------------------------
// The dump.

TEST_F(Sampler, ASecondDumpHasTheSameCountsAndEmptyTimelines) {
    auto [inner, sources] = make_inner();
    FakeFunctions functions;
    functions.names = {{1, {"main", "app.py"}}, {2, {"work", "app.py"}}, {3, {"wait", "io.py"}}};
    const DropOutermost cleaner;
    sources->set_stacks({{ThreadId{kFakeTid + 1}, stack_of({9, 1, 2})},
                         {ThreadId{kFakeTid + 2}, stack_of({9, 1, 3})}});
    children().answer_with([](int) {
        ProcessPerformanceSample child;
        child.pid = ProcessUid{4242};
        child.native_threads.insert({FunctionId(5), ThreadStatusCounts{{1, 0, 0, 0}}});
        return std::vector<ProcessPerformanceSample>{child};
    });
    // The thread is held before its first tick; the test makes the ticks.
    auto clock = std::make_shared<VirtualClock>();
    clock->hold_at(kEpoch);
    VirtualTracker job(inner, clock);
    for (int tick = 0; tick < 3; ++tick) inner->add_all_samples();

    MemoryArchiver first;
    auto first_elements = job.tracker.dump_profile(first, functions, cleaner);
    ASSERT_TRUE(first_elements) << first_elements.error().chain();
    const std::string pid = std::to_string(own_pid());
    EXPECT_EQ(*first_elements,
              (std::vector<report::TimelineHTMLElement>{
                  report::ProcessHeader{"Process " + pid},
                  report::ThreadTimeline{"Thread " + std::to_string(kFakeTid + 1) + " timeline",
                                         "performance/thread-1.svg"},
                  report::ThreadTimeline{"Thread " + std::to_string(kFakeTid + 2) + " timeline",
                                         "performance/thread-2.svg"},
                  report::ProcessHeader{"Process 4242"},
                  report::NativeThreadChart{"UNKNOWN threads", "performance/nativethreads-1.svg"},
              }));
    // Three slices of 47 ms.
    EXPECT_EQ(first.at("performance/timeline_axis.svg"), report::dump_timeline_axis(141).value());
    // Each thread was seen in each of the three ticks (the outermost frame is cleaned away).
    const std::string profile = first.at("performance.prof");
    EXPECT_EQ(sorted_lines(profile),
              (std::vector<std::string>{"app.py:2 (main);app.py:3 (work);? Other ? 3",
                                        "app.py:2 (main);io.py:3 (wait);? Other ? 3"}));
    EXPECT_EQ(slices(*inner), 0u);
    EXPECT_TRUE(callstack_keys(*inner).empty());
    EXPECT_TRUE(native_keys(*inner).empty());

    MemoryArchiver second;
    auto second_elements = job.tracker.dump_profile(second, functions, cleaner);
    ASSERT_TRUE(second_elements) << second_elements.error().chain();
    EXPECT_TRUE(second_elements->empty());
    EXPECT_EQ(second.paths(), (std::vector<std::string>{"performance.prof", "performance.svg",
                                                        "performance-reversed.svg",
                                                        "performance/timeline_axis.svg"}));
    EXPECT_EQ(second.at("performance.prof"), profile);
    EXPECT_EQ(second.at("performance.svg"), first.at("performance.svg"));
    EXPECT_EQ(second.at("performance/timeline_axis.svg"), report::dump_timeline_axis(0).value());
}

TEST_F(Sampler, DumpErrorsSayWhichPartFailed) {
    struct Case {
        const char* refused;
        const char* chain;
    };
    for (const Case& c :
         {Case{"performance.prof", "Failed to dump flamegraphs: disk full"},
          Case{"performance-reversed.svg", "Failed to dump flamegraphs: disk full"},
          Case{"performance/timeline_axis.svg", "Failed to dump timelines: disk full"},
          Case{"performance/thread-1.svg", "Failed to dump timelines: disk full"}}) {
        SCOPED_TRACE(c.refused);
        auto [inner, sources] = make_inner();
        sources->set_stacks({{ThreadId{kFakeTid + 1}, stack_of({9, 1})}});
        auto clock = std::make_shared<VirtualClock>();
        clock->hold_at(kEpoch);
        VirtualTracker job(inner, clock);
        inner->add_all_samples();

        MemoryArchiver archive;
        archive.refuse = c.refused;
        auto elements = job.tracker.dump_profile(archive, FakeFunctions(), DropOutermost());
        ASSERT_FALSE(elements);
        EXPECT_EQ(elements.error().chain(), c.chain);
    }
}

TEST_F(Sampler, TheChildSamplerIsRegisteredOnce) {
    FakeChildren& registered = children();
    EXPECT_EQ(child_sampler(), &registered);
    FakeChildren another;
    EXPECT_THROW(set_child_sampler(&another), Panic);
    EXPECT_EQ(child_sampler(), &registered);
}

}  // namespace
}  // namespace quorvex::performance
