// The sampler's per-tick cost in the bounded timelines: one add_time_slice per tick with one item
// per thread, call stacks 30 frames deep (shared, as the sampler shares them), 1,000 slots.
// Creating the call stacks is the sampler's cost, not the timeline's, so it stays out of the
// loops; what is measured is the map lookups, the absent-key search, the slot choices and the
// period doublings.

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "performance/process_sample.h"
#include "performance/timeline.h"

namespace {

using namespace quorvex::performance;
using quorvex::memory::CallSiteId;
using quorvex::memory::LineNumberInfo;

using StackKey = std::pair<ProcessUid, ThreadId>;
using StackTimeline = timeline::JobSamples<StackKey, CallstackWithStatus, timeline::RandomChoice>;
using NativeKey = std::pair<ProcessUid, FunctionId>;
using NativeTimeline = timeline::JobSamples<NativeKey, ThreadStatusCounts, MeanThreadStatusCount>;

constexpr uint32_t ALLOWED = 1000;
constexpr size_t DEPTH = 30;

std::shared_ptr<const Callstack> stack_for(uint64_t thread) {
    std::vector<CallSiteId> calls;
    for (size_t i = 0; i < DEPTH; ++i) {
        calls.emplace_back(FunctionId(thread * 1000 + i),
                           LineNumberInfo::LineNumber(static_cast<uint32_t>(i + 1)));
    }
    return std::make_shared<const Callstack>(Callstack::from_vec(std::move(calls)));
}

std::vector<std::pair<StackKey, CallstackWithStatus>> slice_of(
    const std::vector<std::shared_ptr<const Callstack>>& stacks) {
    std::vector<std::pair<StackKey, CallstackWithStatus>> slice;
    slice.reserve(stacks.size());
    for (size_t t = 0; t < stacks.size(); ++t) {
        slice.push_back({{ProcessUid{1}, ThreadId{t + 100}},
                         CallstackWithStatus::sampled(ThreadStatus::Running, stacks[t])});
    }
    return slice;
}

// Steady state: a long-running job whose timeline already holds its slots; each iteration is
// one tick. Doublings happen at their natural rate (after 1000, 2000, 4000, ... slices).
void BM_add_time_slice(benchmark::State& state) {
    const auto threads = static_cast<size_t>(state.range(0));
    std::vector<std::shared_ptr<const Callstack>> stacks;
    for (size_t t = 0; t < threads; ++t) stacks.push_back(stack_for(t));
    StackTimeline timeline(ALLOWED);
    for (int i = 0; i < 1500; ++i) timeline.add_time_slice(slice_of(stacks));
    // Building the slice is included (pausing the timer costs more than the work); subtract
    // BM_make_slice of the same size.
    for (auto _ : state) timeline.add_time_slice(slice_of(stacks));
    state.counters["period"] = timeline.period();
}
BENCHMARK(BM_add_time_slice)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

void BM_make_slice(benchmark::State& state) {
    const auto threads = static_cast<size_t>(state.range(0));
    std::vector<std::shared_ptr<const Callstack>> stacks;
    for (size_t t = 0; t < threads; ++t) stacks.push_back(stack_for(t));
    for (auto _ : state) benchmark::DoNotOptimize(slice_of(stacks));
}
BENCHMARK(BM_make_slice)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

// A whole 1,000-slot timeline: 1,000 ticks (the last one doubles the period), then finish.
void BM_fill_1000_slots_and_finish(benchmark::State& state) {
    const auto threads = static_cast<size_t>(state.range(0));
    std::vector<std::shared_ptr<const Callstack>> stacks;
    for (size_t t = 0; t < threads; ++t) stacks.push_back(stack_for(t));
    std::vector<std::vector<std::pair<StackKey, CallstackWithStatus>>> slices;
    for (int i = 0; i < 1000; ++i) slices.push_back(slice_of(stacks));
    for (auto _ : state) {
        state.PauseTiming();
        auto input = slices;
        StackTimeline timeline(ALLOWED);
        state.ResumeTiming();
        for (auto& slice : input) timeline.add_time_slice(std::move(slice));
        auto finished = std::move(timeline).finish();
        benchmark::DoNotOptimize(finished.number_of_timeslices());
    }
}
BENCHMARK(BM_fill_1000_slots_and_finish)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The native-thread timeline: one group per starting library, means summarised per period.
void BM_native_add_time_slice(benchmark::State& state) {
    const auto groups = static_cast<size_t>(state.range(0));
    NativeTimeline timeline(ALLOWED);
    auto make_slice = [&] {
        std::vector<std::pair<NativeKey, ThreadStatusCounts>> slice;
        for (size_t g = 0; g < groups; ++g) {
            slice.push_back({{ProcessUid{1}, FunctionId(g)}, ThreadStatusCounts{{2, 1, 0, 0}}});
        }
        return slice;
    };
    for (int i = 0; i < 1500; ++i) timeline.add_time_slice(make_slice());
    for (auto _ : state) timeline.add_time_slice(make_slice());
}
BENCHMARK(BM_native_add_time_slice)->Arg(4)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
