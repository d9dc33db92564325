// A failure while identifying a code object breaks profiling for good: this program has its
// own process for it (and runs a second case in a process of its own).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "python/function_id.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"

// While set, every allocation through operator new on the calling thread fails.
constinit thread_local bool FAIL_ALLOCATIONS = false;

void* operator new(size_t size) {
    if (FAIL_ALLOCATIONS) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

namespace quorvex::python {
namespace {

using quorvex::testing::eval_python;
using quorvex::testing::ProfilerHarness;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;

TEST(FunctionIdFailpoint, AFailedIdentificationGivesTheUnknownFunctionAndStoresNothing) {
#ifndef QUORVEX_ASSERTIONS
    GTEST_SKIP() << "failpoints exist only in the build with internal assertions";
#else
    // Read once, on the first failpoint check of the process, which comes after this.
    ASSERT_EQ(setenv("QUORVEX_FAILPOINT", "python_eval_wrapper", 1), 0);
    ProfilerHarness& harness = ProfilerHarness::start();
    ASSERT_TRUE(run_python("def unlucky():\n    return _hook_probe.stack()\n"));
    tracker::install_panic_hook();
    harness.take_commands();

    ASSERT_TRUE(run_python("seen = unlucky()\nstored = _hook_probe.stored_id(unlucky.__code__)"));
    EXPECT_TRUE(tracker::PROFILING_BROKEN.is_broken());
    PyObject* seen = eval_python("seen[-1][0]");
    PyObject* stored = eval_python("stored");
    PythonLock lock;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(PyLong_AsUnsignedLongLong(seen), FunctionId::UNKNOWN.as_u64());
    EXPECT_EQ(stored, Py_None);
    Py_XDECREF(seen);
    Py_XDECREF(stored);
    for (const auto& command : harness.take_commands()) {
        EXPECT_EQ(command.get_if<tracker::RegisterFunctionCommand>(), nullptr);
    }
#endif
}

// A failure that is not a panic (an allocation while identifying a code object) breaks
// profiling as a panic does, and leaves the slot empty.
void failed_allocation_scenario() {
    ::unsetenv("QUORVEX_FAILPOINT");
    ProfilerHarness& harness = ProfilerHarness::start();
    // A file name too long to be kept inside a std::string object.
    const bool defined = run_python(
        "exec(compile('def far_away():\\n    return 1\\n', "
        "'some/directory/far/away/module.py', 'exec'))");
    harness.take_commands();
    const std::string call = "result = far_away()";  // made before allocations fail
    FAIL_ALLOCATIONS = true;
    const bool ran = run_python(call);
    FAIL_ALLOCATIONS = false;
    int problems = 0;
    const auto check = [&](bool ok, const char* what) {
        if (!ok) std::fprintf(stderr, "failed: %s\n", what), ++problems;
    };
    check(defined && ran, "the Python code ran");
    check(tracker::PROFILING_BROKEN.is_broken(), "profiling is broken");
    PyObject* stored = eval_python("_hook_probe.stored_id(far_away.__code__)");
    {
        PythonLock lock;
        check(stored == Py_None, "nothing stored in the slot");
        Py_XDECREF(stored);
    }
    for (const auto& command : harness.take_commands()) {
        const auto* registration = command.get_if<tracker::RegisterFunctionCommand>();
        check(registration == nullptr || registration->function != "far_away",
              "no registration sent");
    }
    std::fflush(stderr);
    _exit(problems == 0 ? 0 : 1);
}

TEST(FunctionIdFailure, AFailedAllocationBreaksProfilingLikeAPanic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failed_allocation_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex::python
