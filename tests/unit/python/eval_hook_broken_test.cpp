// Profiling breaks for good in this program: it has a test program of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "python/eval_hook.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"
#include "tracker/broken_state.h"
#include "util/panic.h"

namespace quorvex::python {
namespace {

using quorvex::testing::eval_long;
using quorvex::testing::eval_python;
using quorvex::testing::ProfilerHarness;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;

PyObject* break_profiling(PyObject*, PyObject*) {
    try {
        panic("breaking profiling on purpose");
    } catch (const Panic&) {
    }
    Py_RETURN_NONE;
}

PyObject* evaluator_restored(PyObject*, PyObject*) {
    return PyBool_FromLong(_PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Main()) !=
                           &eval_wrapper);
}

PyMethodDef methods[] = {
    {"break_profiling", break_profiling, METH_NOARGS, nullptr},
    {"evaluator_restored", evaluator_restored, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_breaker", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

TEST(BrokenProfiling, LaterFramesAreNotPushedWhileRunningOnesStillPop) {
    ProfilerHarness::start();
    tracker::install_panic_hook();
    {
        PythonLock lock;
        PyObject* module = PyModule_Create(&module_definition);
        ASSERT_NE(module, nullptr);
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        ASSERT_EQ(PyDict_SetItemString(globals, "_breaker", module), 0);
        Py_DECREF(module);
    }
    ASSERT_TRUE(run_python(R"(
import threading, time
def leaf():
    return _hook_probe.depth()
def inner():
    before = (_hook_probe.depth(), leaf())
    _breaker.break_profiling()
    deadline = time.monotonic() + 120
    while not _breaker.evaluator_restored() and time.monotonic() < deadline:
        time.sleep(0.01)  # lets the restoring thread take the interpreter lock
    after = (_hook_probe.depth(), leaf())
    return before, after
def outer():
    before_after = inner()
    return before_after, _hook_probe.depth()
def in_new_thread():
    seen.append((_hook_probe.listed(), leaf()))
seen = []
)"));
    ThreadId worker_tid;
    std::thread worker([&] {
        worker_tid = linux::gettid();
        EXPECT_TRUE(run_python("(before, after), back_in_outer = outer()"));
    });
    worker.join();

    EXPECT_TRUE(tracker::PROFILING_BROKEN.is_broken());
    ASSERT_EQ(eval_long("int(_breaker.evaluator_restored())"), 1);
    // The worker's module frame, outer and inner were pushed; leaf was pushed before the break
    // and not after it.
    EXPECT_EQ(eval_long("before[0]"), 3);
    EXPECT_EQ(eval_long("before[1]"), 4);
    EXPECT_EQ(eval_long("after[0]"), 3);
    EXPECT_EQ(eval_long("after[1]"), 3);
    // The frames that were running still popped as they returned, down to an empty stack.
    EXPECT_EQ(eval_long("back_in_outer"), 2);
    const std::vector<ThreadId> listed = ALL_THREAD_FRAMES->thread_ids();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), worker_tid), listed.end());

    // A thread that starts running Python afterwards is never listed.
    ASSERT_TRUE(run_python(R"(
t = threading.Thread(target=in_new_thread)
t.start()
t.join()
)"));
    EXPECT_EQ(eval_long("int(seen[0][0])"), 0);
    EXPECT_EQ(eval_long("seen[0][1]"), 0);
}

}  // namespace
}  // namespace quorvex::python
