#include "support/embedded_python.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvex::testing {
namespace {

// The fixture every interpreter test relies on: the interpreter starts once and any thread can
// take its lock.
TEST(EmbeddedPython, RunsCodeFromAnyThread) {
    ASSERT_TRUE(run_python("x = 40 + 2"));
    long value = 0;
    std::thread other([&] {
        PyObject* r = eval_python("x");
        PythonLock lock;
        value = r ? PyLong_AsLong(r) : -1;
        Py_XDECREF(r);
    });
    other.join();
    EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace quorvex::testing
