// A failure while identifying a code object breaks profiling for good: this program has its
// own process for it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/commands.h"
#include "panics.h"
#include "python/function_id.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"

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
    panics::install_panic_hook();
    harness.take_commands();

    ASSERT_TRUE(run_python("seen = unlucky()\nstored = _hook_probe.stored_id(unlucky.__code__)"));
    EXPECT_TRUE(panics::PROFILING_BROKEN.is_broken());
    PyObject* seen = eval_python("seen[-1][0]");
    PyObject* stored = eval_python("stored");
    PythonLock lock;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(PyLong_AsUnsignedLongLong(seen), FunctionId::UNKNOWN.as_u64());
    EXPECT_EQ(stored, Py_None);
    Py_XDECREF(seen);
    Py_XDECREF(stored);
    for (const auto& command : harness.take_commands()) {
        EXPECT_EQ(command.get_if<memory::api::RegisterFunctionCommand>(), nullptr);
    }
#endif
}

}  // namespace
}  // namespace quorvex::python
