// The exported test functions, called from Python through ctypes on this very program (which,
// like a process with the library preloaded, exports them).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "exports/interpose_support.h"
#include "python/eval_hook.h"
#include "support/embedded_python.h"
#include "tracker/commands.h"

extern "C" int32_t quorvex_get_current_line_number();

namespace quorvex::testing {
namespace {

using tracker::RegisterCallstackCommand;

PyObject* reset_shadow_stack(PyObject*, PyObject*) {
    python::reinitialize_THREAD_STACK();
    Py_RETURN_NONE;
}

PyMethodDef reset_method = {"reset_shadow_stack", reset_shadow_stack, METH_NOARGS, nullptr};

class PythonExports : public ::testing::Test {
  protected:
    void SetUp() override {
        ProfilerHarness::start();
        ASSERT_TRUE(run_python(R"(
import ctypes, sys, threading
exports = ctypes.CDLL(None)
exports.quorvex_get_current_line_number.restype = ctypes.c_int32
exports.quorvex_get_callstack_fingerprint.restype = ctypes.c_uint64
check = exports.quorvex_assert_frame_correct
)"));
    }
};

// A mismatch aborts the program, which fails the test.
TEST_F(PythonExports, TheShadowStackAgreesWithTheInterpreterEverywhere) {
    ASSERT_TRUE(run_python(R"(
def recurse(n):
    check()
    if n:
        recurse(n - 1)
        check()
    else:
        [check() for _ in range(2)]
    try:
        if n % 3 == 0:
            raise ValueError(n)
    except ValueError:
        check()
    value = (n +
             (check() or 0))
    return value

def generator():
    check()
    yield 1
    check()
    yield 2

recurse(40)
list(generator())
worker = threading.Thread(target=recurse, args=(25,))
worker.start()
worker.join()
checked = True
)"));
    EXPECT_EQ(eval_long("int(checked)"), 1);
}

TEST_F(PythonExports, AStackThatDisagreesAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            {
                PythonLock lock;
                PyObject* function = PyCFunction_New(&reset_method, nullptr);
                PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
                PyDict_SetItemString(globals, "reset_shadow_stack", function);
                Py_XDECREF(function);
            }
            run_python("def f():\n    reset_shadow_stack()\n    check()\nf()");
        },
        "quorvex_assert_frame_correct failed");
}

TEST_F(PythonExports, TheCurrentLineIsTheInterpretersLine) {
    ASSERT_TRUE(run_python(R"(
def line_pair():
    return exports.quorvex_get_current_line_number(), sys._getframe().f_lineno
pairs = [line_pair(), (exports.quorvex_get_current_line_number(), sys._getframe().f_lineno)]
for _ in range(2):
    pairs.append((exports.quorvex_get_current_line_number(), sys._getframe().f_lineno))
)"));
    const long count = eval_long("len(pairs)");
    ASSERT_EQ(count, 4);
    for (long i = 0; i < count; ++i) {
        const std::string pair = "pairs[" + std::to_string(i) + "]";
        EXPECT_EQ(eval_long(pair + "[0]"), eval_long(pair + "[1]")) << i;
    }
    EXPECT_EQ(eval_long("len({line for line, _ in pairs})"), 3);

    // No Python frame on this thread.
    int32_t outside = 0;
    std::thread([&] { outside = quorvex_get_current_line_number(); }).join();
    EXPECT_EQ(outside, -1);
}

TEST_F(PythonExports, TheFingerprintIsStablePerInstructionAndRegisteredOnce) {
    ASSERT_TRUE(run_python(R"(
def fingerprints():
    same = [exports.quorvex_get_callstack_fingerprint() for _ in range(3)]
    return same, exports.quorvex_get_callstack_fingerprint()
)"));
    take_commands();
    ASSERT_TRUE(run_python("same, other = fingerprints()"));
    const std::vector<RegisterCallstackCommand> sent =
        commands_of<RegisterCallstackCommand>(take_commands());

    const uint64_t first = eval_u64("same[0]");
    EXPECT_EQ(eval_u64("same[1]"), first);
    EXPECT_EQ(eval_u64("same[2]"), first);
    const uint64_t other = eval_u64("other");
    EXPECT_NE(other, first);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fingerprint.hash1 ^ sent[0].fingerprint.hash2, first);
    EXPECT_EQ(sent[1].fingerprint.hash1 ^ sent[1].fingerprint.hash2, other);
}

}  // namespace
}  // namespace quorvex::testing
