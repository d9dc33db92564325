// The per-allocation decisions of the interposed functions: the sampling decision and the
// tracking check must cost a few nanoseconds and make no call.
//
// To check "no call", disassemble the loops of this program, e.g.
//   objdump -d --no-show-raw-insn -C core_thread_state_bench
// and read each BM_ function between the framework's KeepRunning bookkeeping.
// The calls that appear belong to the benchmark framework (the state's iteration bookkeeping),
// never to the decision inside the loop.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocator/thread_state.h"

namespace {

using namespace quorvex::allocator;

// Sizes typical of an interpreter's small objects, cycling, so the counter keeps moving and
// crosses the sampling threshold regularly.
constexpr uint64_t kSizes[8] = {32, 48, 64, 24, 512, 96, 4096, 56};

void BM_should_sample_allocation_tracking(benchmark::State& state) {
    reinitialize_THREAD_STATE();
    enable_tracking_on_thread_start();
    uint64_t i = 0;
    uint64_t sampled = 0;
    for (auto _ : state) {
        auto weight = should_sample_allocation(kSizes[i++ & 7]);
        sampled += weight != 0;
    }
    benchmark::DoNotOptimize(sampled);
    reinitialize_THREAD_STATE();
}
BENCHMARK(BM_should_sample_allocation_tracking);

void BM_should_sample_allocation_not_tracking(benchmark::State& state) {
    reinitialize_THREAD_STATE();
    uint64_t i = 0;
    uint64_t sampled = 0;
    for (auto _ : state) {
        auto weight = should_sample_allocation(kSizes[i++ & 7]);
        sampled += weight != 0;
    }
    benchmark::DoNotOptimize(sampled);
}
BENCHMARK(BM_should_sample_allocation_not_tracking);

void BM_should_track_tracking(benchmark::State& state) {
    reinitialize_THREAD_STATE();
    enable_tracking_on_thread_start();
    uint64_t yes = 0;
    for (auto _ : state) yes += should_track();
    benchmark::DoNotOptimize(yes);
    reinitialize_THREAD_STATE();
}
BENCHMARK(BM_should_track_tracking)->Threads(1)->Threads(4);

void BM_should_track_not_tracking(benchmark::State& state) {
    reinitialize_THREAD_STATE();
    uint64_t yes = 0;
    for (auto _ : state) yes += should_track();
    benchmark::DoNotOptimize(yes);
}
BENCHMARK(BM_should_track_not_tracking)->Threads(1)->Threads(4);

void BM_prevent_tracking_guard(benchmark::State& state) {
    reinitialize_THREAD_STATE();
    enable_tracking_on_thread_start();
    for (auto _ : state) {
        NoTracking guard = prevent_tracking();
        benchmark::ClobberMemory();
    }
    reinitialize_THREAD_STATE();
}
BENCHMARK(BM_prevent_tracking_guard);

}  // namespace

BENCHMARK_MAIN();
