// A malloc/free loop of the sizes an interpreter allocates most, on 1 and 8 threads. The program
// contains no profiler code on its allocation path: bench/run runs it as it is (plain glibc) and
// with the profiler library preloaded (every call through the interposed functions, no thread
// tracking), side by side.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Sizes typical of an interpreter's objects; a batch of them is allocated, then freed.
constexpr size_t kSizes[16] = {32,  48, 64,  24, 512,  96, 4096, 56,
                               128, 40, 200, 72, 1024, 88, 16,   300};
constexpr size_t kBatch = 64;

// Through a pointer the compiler cannot see through, so that the calls are made as a library
// makes them (and not folded away as built-ins).
template <class F>
F opaque(F function) {
    asm volatile("" : "+r"(function));
    return function;
}

void BM_malloc_free(benchmark::State& state) {
    auto* allocate = opaque(&::malloc);
    auto* release = opaque(&::free);
    void* blocks[kBatch];
    size_t next = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) blocks[i] = allocate(kSizes[next++ & 15]);
        for (size_t i = 0; i < kBatch; ++i) release(blocks[i]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_malloc_free)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
