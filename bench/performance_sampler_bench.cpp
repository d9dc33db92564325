// The cost of one sampler tick on this process, with 1, 16 and 64 Python threads that each wait
// at a stack depth of 50 frames of their own (plus the few of the threading module). A tick
// reads every listed thread's shadow stack, every thread's scheduling state from /proc and the
// native-thread table, then adds one slice to each timeline. The goal is at most 2 % of the
// 47 ms period at 16 threads; the counter "period_share_pct" is the mean tick's share.
//
//   performance_sampler_bench --benchmark_min_time=2
//
// No child process is connected, so the tick samples this process only.

#include <Python.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocator/thread_state.h"
#include "performance/sampler.h"
#include "python/eval_hook.h"

namespace {

constexpr int kDepth = 50;

void check(bool ok, const char* what) {
    if (!ok) {
        PyErr_Print();
        std::fprintf(stderr, "performance_sampler_bench: %s failed\n", what);
        std::abort();
    }
}

// Starts the interpreter with the frame hook, and leaves the interpreter lock released.
void start_interpreter() {
    static bool started = [] {
        Py_InitializeEx(0);
        // Reserves the code-object slot; the handle that would carry the registrations is not
        // started, so they are dropped.
        quorvex::python::install_custom_eval_function();
        check(PyRun_SimpleString(
                  "import threading\n"
                  "class Waiters:\n"
                  "    def __init__(self, count, depth):\n"
                  "        self.release = threading.Event()\n"
                  "        self.arrived = threading.Semaphore(0)\n"
                  "        self.threads = [threading.Thread(target=self.dive, args=(depth,))\n"
                  "                        for _ in range(count)]\n"
                  "        for t in self.threads:\n"
                  "            t.start()\n"
                  "        for _ in self.threads:\n"
                  "            self.arrived.acquire()\n"
                  "    def dive(self, n):\n"
                  "        if n > 1:\n"
                  "            return self.dive(n - 1)\n"
                  "        self.arrived.release()\n"
                  "        self.release.wait()\n"
                  "    def finish(self):\n"
                  "        self.release.set()\n"
                  "        for t in self.threads:\n"
                  "            t.join()\n") == 0,
              "defining the waiting threads");
        PyEval_SaveThread();
        return true;
    }();
    (void)started;
}

void run_python(const std::string& source) {
    PyGILState_STATE gil = PyGILState_Ensure();
    check(PyRun_SimpleString(source.c_str()) == 0, source.c_str());
    PyGILState_Release(gil);
}

void BM_tick(benchmark::State& state) {
    start_interpreter();
    const int threads = static_cast<int>(state.range(0));
    run_python("waiters = Waiters(" + std::to_string(threads) + ", " + std::to_string(kDepth) +
               ")\n");
    {
        auto no_tracking = quorvex::allocator::prevent_tracking();
        quorvex::performance::PerformanceTrackerInner inner;
        inner.add_all_samples();  // the first read opens and lists everything once
        std::chrono::nanoseconds total{0};
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            inner.add_all_samples();
            total += std::chrono::steady_clock::now() - start;
        }
        const double mean_ns =
            static_cast<double>(total.count()) / static_cast<double>(state.iterations());
        const double period_ns =
            std::chrono::duration<double, std::nano>(quorvex::performance::SAMPLING_PERIOD).count();
        state.counters["period_share_pct"] = 100.0 * mean_ns / period_ns;
        // The deepest stack sampled, to show that the threads were seen at their depth.
        const size_t deepest = inner.with_callstack_counts(
            [](const quorvex::performance::report::CallstackCounts& counts) {
                size_t most = 0;
                for (const auto& [key, count] : counts) most = std::max(most, key.stack().size());
                return most;
            });
        state.counters["deepest_stack"] = static_cast<double>(deepest);
        if (deepest < kDepth) state.SkipWithError("the Python threads were not sampled whole");
    }
    run_python("waiters.finish()\n");
}
BENCHMARK(BM_tick)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
