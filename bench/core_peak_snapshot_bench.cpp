// The cost of the tracker's peak snapshot: taking a snapshot of a large usage vector and then
// writing to the vector (which copies only the path to the written element), and the memory held
// when the snapshot is replaced over and over (each old snapshot must be freed).
//
// Run the release build: build/<dir>/bench/core_peak_snapshot_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "memory/allocation_tracker.h"
#include "util/persistent_vector.h"

namespace {

using quorvex::PersistentVector;
using namespace quorvex::memory;

constexpr size_t kEntries = 1000000;

// One snapshot of a 1,000,000-entry vector, then one write to the original at a random index;
// with the tracker's thread-confined counts and with atomic ones.
template <class RefCount>
void BM_SnapshotThenWrite(benchmark::State& state) {
    PersistentVector<size_t, RefCount> usage(kEntries, 1);
    PersistentVector<size_t, RefCount> peak;
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        peak = usage;
        usage.update(rng() % kEntries, [](size_t& bytes) { bytes += 1; });
        benchmark::DoNotOptimize(peak);
    }
}
BENCHMARK(BM_SnapshotThenWrite<quorvex::ThreadConfinedRefCount>);
BENCHMARK(BM_SnapshotThenWrite<quorvex::AtomicRefCount>);

// For comparison: a write with no snapshot in between (every node already unshared).
void BM_WriteWithoutSnapshot(benchmark::State& state) {
    PersistentVector<size_t> usage(kEntries, 1);
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        usage.update(rng() % kEntries, [](size_t& bytes) { bytes += 1; });
    }
    benchmark::DoNotOptimize(usage);
}
BENCHMARK(BM_WriteWithoutSnapshot);

class NoLocations : public WriteFunctionLocations {
  public:
    void add_function(FunctionId, std::string, std::string) override {}
    std::unique_ptr<WriteFunctionLocations> cheap_clone() const override {
        return std::make_unique<NoLocations>();
    }
    std::unique_ptr<quorvex::memory::ReadFunctionLocations> to_reader() && override {
        return nullptr;
    }
};

// The tracker with 1,000,000 call stacks, a new peak at every removal: one allocation, then the
// free of an address it does not hold, whose peak check takes a snapshot.
void BM_TrackerNewPeakAtEveryRemoval(benchmark::State& state) {
    static AllocationTracker* tracker = [] {
        auto* t = new AllocationTracker(std::make_unique<NoLocations>());
        for (uint64_t i = 0; i < kEntries; ++i) {
            t->get_callstack_id(
                Callstack::from_vec({CallSiteId(FunctionId(i), LineNumberInfo::LineNumber(1))}));
        }
        return t;
    }();
    std::mt19937_64 rng(2);
    uintptr_t address = 0;
    for (auto _ : state) {
        address += 16;
        tracker->add_allocation(ProcessUid(1), address, 64,
                                static_cast<uint32_t>(rng() % kEntries));
        tracker->free_allocation(ProcessUid(1), 1);
    }
    tracker->reset();
}
BENCHMARK(BM_TrackerNewPeakAtEveryRemoval);

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long current_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Replaces the peak snapshot a million times, writing between snapshots, and prints the resident
// memory before and after: it stays flat when every replaced snapshot's copied nodes are freed.
void replace_snapshot_a_million_times() {
    AllocationTracker::Usage usage(kEntries, 1);
    AllocationTracker::Usage peak = usage;
    const long rss_before = current_rss_kib();
    const long max_before = max_rss_kib();
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000000; ++i) {
        usage.update(rng() % kEntries, [](size_t& bytes) { bytes += 1; });
        peak = usage;
    }
    benchmark::DoNotOptimize(peak);
    std::printf(
        "replacing the peak snapshot of a %zu-entry vector 1,000,000 times:\n"
        "  resident memory before %ld KiB, after %ld KiB; max resident before %ld KiB, "
        "after %ld KiB\n",
        kEntries, rss_before, current_rss_kib(), max_before, max_rss_kib());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    replace_snapshot_a_million_times();
    return 0;
}
