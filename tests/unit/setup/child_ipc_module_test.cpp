/*
 * Tests the Python module built for child processes. Its `clear_child_ipc_queue` runs in a forked
 * child marked as a child through the IPC directory variable, after the state thread has started.
 * The test then checks that tracking stops, or that it keeps running when profiling is marked
 * broken. Another test checks that repeated builds return one cached module object, and checks its
 * exact docstrings and text signature.
 */
#include "setup/child_ipc_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "python/objects.h"
#include "setup/forked.h"
#include "tracker/broken_state.h"
#include "tracker/child_channel.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"

namespace quorvex::setup {
namespace {

using python::Ref;
using testing::run_forked;

// In a child process whose state sender runs, `clear_child_ipc_queue` shuts the sender down,
// unless profiling is broken: then it returns at once and touches nothing.
TEST(ClearChildIpcQueueTest, ShutsTheSenderDownUnlessProfilingIsBroken) {
    // The process id in the name keeps concurrent test processes from sharing one IPC directory.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("quorvex-child-ipc-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    for (const bool broken : {false, true}) {
        // Each case runs in its own forked child, because the call shuts down process-wide state
        // and the broken flag cannot be cleared. The child's failure count comes back as its exit
        // status.
        const int status = run_forked([&] {
            int failures = 0;
            ::setenv("__QUORVEX_IPC_DIRECTORY", directory.c_str(), 1);
            configuration::Configuration& configuration = *configuration::CONFIGURATION;
            QUORVEX_CHILD_CHECK(failures, configuration.is_child());
            // Without child mode the later steps would test nothing meaningful, so the child stops
            // here.
            if (failures != 0) return failures;
            {
                // The state thread starts while tracking is held off, so allocations made during
                // start-up are not recorded; the guard ends with this block.
                const auto guard = allocator::prevent_tracking();
                tracker::UPDATE_STATE->start_thread(configuration, guard);
            }
            QUORVEX_CHILD_CHECK(failures, tracker::UPDATE_STATE->is_tracking());
            // No channel thread runs here: mark its connection as ended, so that a shutdown
            // does not wait for it.
            tracker::CHILD_CHANNEL->done->store(true);
            if (broken) tracker::PROFILING_BROKEN.set_broken();

            Ref module(make_child_ipc_module());
            QUORVEX_CHILD_CHECK(failures, module);
            if (!module) return failures;
            Ref result(PyObject_CallMethod(module.get(), "clear_child_ipc_queue", nullptr));
            QUORVEX_CHILD_CHECK(failures, result.get() == Py_None);
            // Tracking must be off after a normal shutdown and still on when profiling is broken,
            // since the call then returns without touching the sender.
            QUORVEX_CHILD_CHECK(failures, tracker::UPDATE_STATE->is_tracking() == broken);
            return failures;
        });
        EXPECT_EQ(status, 0) << (broken ? "broken" : "not broken");
    }
    std::filesystem::remove_all(directory);
}

TEST(ChildIpcModuleTest, IsBuiltOnceWithItsDocumentedFunction) {
    quorvex::testing::ensure_python();
    quorvex::testing::PythonLock lock;
    Ref first(make_child_ipc_module());
    Ref second(make_child_ipc_module());
    ASSERT_TRUE(first);
    // Both builds yield the same object, so the module is created once and then reused.
    EXPECT_EQ(first.get(), second.get());
    Ref function(PyObject_GetAttrString(first.get(), "clear_child_ipc_queue"));
    ASSERT_TRUE(function);
    Ref doc(PyObject_GetAttrString(function.get(), "__doc__"));
    Ref signature(PyObject_GetAttrString(function.get(), "__text_signature__"));
    ASSERT_TRUE(doc && signature);
    EXPECT_STREQ(PyUnicode_AsUTF8(doc.get()),
                 "Try to clear out the child's IPC queue to be sent to parent; to be run at\n"
                 "child process shutdown.");
    EXPECT_STREQ(PyUnicode_AsUTF8(signature.get()), "()");
    Ref module_doc(PyObject_GetAttrString(first.get(), "__doc__"));
    EXPECT_STREQ(PyUnicode_AsUTF8(module_doc.get()), "Define a new Python module.");
}

}  // namespace
}  // namespace quorvex::setup
