#include "tracker/broken_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "allocator/thread_state.h"
#include "support/embedded_python.h"
#include "util/panic.h"

// The broken flag is never reset and the failpoint variables are read once per process, so every
// scenario runs in a child process of its own: gtest's "threadsafe" death tests start a fresh
// copy of this program that runs only the scenario. A scenario reports through its exit status
// (0 = as expected) and explains a failure on standard error.

namespace quorvex::tracker {
namespace {

using allocator::enable_tracking_on_thread_start;
using allocator::should_track;
using ::testing::ExitedWithCode;

class PanicsTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "scenario check failed: %s\n", what);
        std::fflush(stderr);
        _exit(1);
    }
}

// Panics on a new thread that tracks, catches the panic there, and reports whether that thread
// still tracked afterwards.
bool panic_on_tracking_thread(const std::string& message) {
    bool still_tracking = true;
    std::thread thread([&] {
        enable_tracking_on_thread_start();
        try {
            panic(message);
        } catch (const Panic&) {
        }
        still_tracking = should_track();
    });
    thread.join();
    return still_tracking;
}

void panic_hook_scenario() {
    std::vector<std::string>* seen = new std::vector<std::string>();
    PanicHook printer = take_panic_hook();
    set_panic_hook([seen, printer](const PanicInfo& info) {
        seen->emplace_back(info.message);
        printer(info);
    });

    // Before the hook is installed a panic does not break profiling.
    require(panic_on_tracking_thread("early"), "a panic before the hook stopped tracking");
    require(!PROFILING_BROKEN.is_broken(), "a panic before the hook broke profiling");
    require(!PANIC_HANDLER_INITIALIZED.load(), "hook flagged before installation");

    install_panic_hook();
    require(PANIC_HANDLER_INITIALIZED.load(), "hook not flagged after installation");
    require(!PROFILING_BROKEN.is_broken(), "installing the hook broke profiling");

    // A caught panic on another thread breaks profiling, stops tracking on that thread, and the
    // previous hook still runs with the same message.
    require(!panic_on_tracking_thread("boom"), "the panicking thread still tracks");
    require(PROFILING_BROKEN.is_broken(), "a panic after the hook did not break profiling");
    require(*seen == std::vector<std::string>{"early", "boom"}, "previous hook missed a panic");
    // No interpreter in this process: nothing to restore.
    require(restore_threads_started() == 0, "a restore thread started without an interpreter");
    _exit(0);
}

TEST_F(PanicsTest, PanicHookBreaksProfilingAndDefersToThePreviousHook) {
    EXPECT_EXIT(panic_hook_scenario(), ExitedWithCode(0),
                "panicked at 'early'(.|\n)*panicked at 'boom'");
}

std::atomic<int> custom_evaluations{0};

PyObject* counting_eval(PyThreadState* thread, PyFrameObject* frame, int throw_flag) {
    custom_evaluations.fetch_add(1);
    return _PyEval_EvalFrameDefault(thread, frame, throw_flag);
}

_PyFrameEvalFunction current_eval_function() {
    testing::PythonLock lock;
    return _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Main());
}

void restore_scenario() {
    testing::ensure_python();
    {
        testing::PythonLock lock;
        _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), counting_eval);
    }
    require(testing::run_python("def f():\n    return 1\nf()\n"), "python failed");
    require(custom_evaluations.load() > 0, "the custom evaluator did not run");

    install_panic_hook();
    try {
        panic("break it");
    } catch (const Panic&) {
    }
    require(PROFILING_BROKEN.is_broken(), "not broken");
    // Breaking again, from the same thread, starts no second restore thread.
    PROFILING_BROKEN.set_broken();
    require(restore_threads_started() == 1, "not exactly one restore thread");

    // Await the restore thread (a generous bound; it needs only the interpreter lock).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (current_eval_function() != _PyEval_EvalFrameDefault) {
        require(std::chrono::steady_clock::now() < deadline, "default evaluator not restored");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int before = custom_evaluations.load();
    require(testing::run_python("f()\nf()\n"), "python failed");
    require(custom_evaluations.load() == before, "frames still go through the custom evaluator");
    require(restore_threads_started() == 1, "a second restore thread started");
    _exit(0);
}

TEST_F(PanicsTest, BreakingRestoresTheDefaultFrameEvaluatorOnce) {
    EXPECT_EXIT(restore_scenario(), ExitedWithCode(0), "");
}

// One failpoint scenario: the variables as given, then the point reached once before and twice
// after the panic hook is installed. The exit status encodes what happened:
//   1 = fired before the hook, 2 = broken after that, 4 x (fires after the hook), 16 = broken at
//   the end; 100 = a panic with a wrong message.
struct FailpointCase {
    const char* name;
    const char* failpoint;  // QUORVEX_FAILPOINT, null = unset
    const char* preinit;    // QUORVEX_FAILPOINT_PREINIT, null = unset
    const char* reached;
    int expected;  // in the build with internal assertions; the optimised build never fires
};

bool reach(const char* name) {
    try {
        failpoint(name);
        return false;
    } catch (const Panic& p) {
        if (p.message() != std::string("Failpoint injected: ") + name) _exit(100);
        return true;
    }
}

void failpoint_scenario(const FailpointCase& c) {
    ::unsetenv("QUORVEX_FAILPOINT");
    ::unsetenv("QUORVEX_FAILPOINT_PREINIT");
    if (c.failpoint) ::setenv("QUORVEX_FAILPOINT", c.failpoint, 1);
    if (c.preinit) ::setenv("QUORVEX_FAILPOINT_PREINIT", c.preinit, 1);
    int status = 0;
    if (reach(c.reached)) status += 1;
    if (PROFILING_BROKEN.is_broken()) status += 2;
    install_panic_hook();
    for (int i = 0; i < 2; ++i) {
        if (reach(c.reached)) status += 4;
    }
    if (PROFILING_BROKEN.is_broken()) status += 16;
    _exit(status);
}

TEST_F(PanicsTest, FailpointsFireOnlyWhenSelected) {
    const FailpointCase cases[] = {
        {"selected: fires every time, only after the hook", "dump_svgs", nullptr, "dump_svgs",
         4 + 4 + 16},
        {"selected before init: fires before the hook without breaking", nullptr, "child_ipc",
         "child_ipc", 1 + 4 + 4 + 16},
        {"another point is selected", "dump_svgs", nullptr, "api_try_send", 0},
        {"another point is selected before init", nullptr, "child_ipc", "child_ipc_startup", 0},
        {"both variables, each its own point", "performance_thread", "child_ipc",
         "performance_thread", 4 + 4 + 16},
        {"a name that matches no point", "no_such_point", "no_such_point", "dump_svgs", 0},
        {"nothing selected", nullptr, nullptr, "dump_svgs", 0},
        {"a value that is not UTF-8 counts as unset", "dump\xff", "dump\xff", "dump\xff", 0},
    };
    for (const FailpointCase& c : cases) {
#ifdef QUORVEX_ASSERTIONS
        const int expected = c.expected;
#else
        const int expected = 0;
#endif
        EXPECT_EXIT(failpoint_scenario(c), ExitedWithCode(expected), "") << c.name;
    }
}

void read_once_scenario() {
    ::unsetenv("QUORVEX_FAILPOINT");
    ::unsetenv("QUORVEX_FAILPOINT_PREINIT");
    install_panic_hook();
    require(!reach("dump_command"), "fired with nothing selected");
    // Selecting a point after the first failpoint call has no effect.
    ::setenv("QUORVEX_FAILPOINT", "dump_command", 1);
    ::setenv("QUORVEX_FAILPOINT_PREINIT", "dump_command", 1);
    require(!reach("dump_command"), "the variables were read again");
    require(!PROFILING_BROKEN.is_broken(), "broken");
    _exit(0);
}

TEST_F(PanicsTest, FailpointVariablesAreReadOnce) {
#ifndef QUORVEX_ASSERTIONS
    GTEST_SKIP() << "failpoints exist only in the build with internal assertions";
#endif
    EXPECT_EXIT(read_once_scenario(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex::tracker
