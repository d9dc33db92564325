// The frame hook's cost on call-heavy Python code: a recursive Fibonacci, evaluated by the
// interpreter's default evaluator and by the profiler's hook, side by side in one run. The goal
// is a ratio of at most 1.25 (hooked / plain).
//
//   core_eval_hook_bench --benchmark_min_time=2
//
// Every code object is identified before timing starts, so the hooked runs measure the common
// path: one extra-slot read, a few stores on the shadow stack, no allocation, lock or system call.

#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "allocator/thread_state.h"
#include "python/eval_hook.h"

namespace {

PyObject* fib_call = nullptr;

void start_interpreter() {
    static bool started = [] {
        Py_InitializeEx(0);
        PyRun_SimpleString(
            "def fib(n):\n"
            "    return n if n < 2 else fib(n - 1) + fib(n - 2)\n");
        PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
        fib_call = PyRun_String("lambda: fib(20)", Py_eval_input, main, main);
        if (fib_call == nullptr) {
            PyErr_Print();
            std::abort();
        }
        // Reserves the code-object slot; the handle that would carry the registrations is not
        // started, so they are dropped.
        quorvex::python::install_custom_eval_function();
        return true;
    }();
    (void)started;
}

void use_evaluator(_PyFrameEvalFunction evaluator) {
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), evaluator);
}

void run_fib(benchmark::State& state, _PyFrameEvalFunction evaluator) {
    start_interpreter();
    use_evaluator(evaluator);
    // Identifies every code object, and checks that the evaluator computes the right thing.
    PyObject* warm = PyObject_CallNoArgs(fib_call);
    if (warm == nullptr || PyLong_AsLong(warm) != 6765) {
        state.SkipWithError("fib(20) did not give 6765");
        Py_XDECREF(warm);
        return;
    }
    Py_DECREF(warm);
    for (auto _ : state) {
        PyObject* result = PyObject_CallNoArgs(fib_call);
        benchmark::DoNotOptimize(result);
        Py_XDECREF(result);
    }
    // fib(20) makes 21,891 calls.
    state.SetItemsProcessed(state.iterations() * 21891);
}

void BM_fib20_default_evaluator(benchmark::State& state) {
    run_fib(state, _PyEval_EvalFrameDefault);
}
BENCHMARK(BM_fib20_default_evaluator)->Unit(benchmark::kMillisecond);

void BM_fib20_hooked(benchmark::State& state) { run_fib(state, quorvex::python::eval_wrapper); }
BENCHMARK(BM_fib20_hooked)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
