/*
 * Tests register_current_callstack through the profiler harness. A capture fingerprints the
 * current thread's Python stack, and a stack not yet in the process registry is sent as a
 * RegisterCallstackCommand. Python code captures with _hook_probe.fingerprint() and C++ with
 * capture_here; the tests then pull the registrations from the harness and compare fingerprints.
 * The last test forks and reinitializes the per-process statics to check that the child registers
 * the stack afresh.
 */
#include "recording/callstack_capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "python/function_id.h"
#include "recording/recording.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"

namespace quorvex::recording {
namespace {

using memory::Callstack;
using memory::FunctionId;
using quorvex::testing::eval_python;
using quorvex::testing::eval_u64;
using quorvex::testing::ProfilerHarness;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;
using tracker::RegisterCallstackCommand;
using tracker::TrackingCommandEnum;

std::vector<RegisterCallstackCommand> callstack_registrations(
    std::vector<TrackingCommandEnum> commands) {
    std::vector<RegisterCallstackCommand> found;
    for (TrackingCommandEnum& command : commands) {
        if (const auto* registration = command.get_if<RegisterCallstackCommand>()) {
            found.push_back(*registration);
        }
    }
    return found;
}

// Expects a tuple of two unsigned 64-bit values (format "KK"); anything else clears the Python
// error, records a non-fatal failure and returns a default fingerprint.
CallstackFingerprint eval_fingerprint(const std::string& expression) {
    PyObject* value = eval_python(expression);
    PythonLock lock;
    CallstackFingerprint fingerprint;
    unsigned long long hash1 = 0;
    unsigned long long hash2 = 0;
    if (value != nullptr && PyArg_ParseTuple(value, "KK", &hash1, &hash2)) {
        fingerprint = {hash1, hash2};
    } else {
        PyErr_Clear();
        ADD_FAILURE() << "no fingerprint from " << expression;
    }
    Py_XDECREF(value);
    return fingerprint;
}

// Holds the guard from allocator::prevent_tracking for the whole capture, passes it in, and
// captures against the global tracker state.
CallstackFingerprint capture_here() {
    auto no_tracking = allocator::prevent_tracking();
    return register_current_callstack(*tracker::UPDATE_STATE, no_tracking);
}

TEST(Capture, AStackIsSentOnceAndTheSameInstructionGivesTheSameFingerprint) {
    ProfilerHarness& harness = ProfilerHarness::start();
    ASSERT_TRUE(run_python(R"(
def take_fingerprints():
    repeated = []
    for _ in range(3):
        repeated.append(_hook_probe.fingerprint())
    other = _hook_probe.fingerprint()
    return repeated, other
)"));
    harness.take_commands();
    // The three calls in the loop run from one instruction, so they must share a fingerprint;
    // other is taken from a later line.
    ASSERT_TRUE(run_python("repeated, other = take_fingerprints()"));
    const std::vector<RegisterCallstackCommand> sent =
        callstack_registrations(harness.take_commands());

    const CallstackFingerprint first = eval_fingerprint("repeated[0]");
    EXPECT_EQ(eval_fingerprint("repeated[1]"), first);
    EXPECT_EQ(eval_fingerprint("repeated[2]"), first);
    const CallstackFingerprint other = eval_fingerprint("other");
    EXPECT_NE(other, first);

    // One registration per distinct stack, each with the stack it stands for.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].fingerprint, first);
    EXPECT_EQ(sent[1].fingerprint, other);
    const FunctionId function(eval_u64("_hook_probe.expected_id(take_fingerprints.__code__)"));
    for (const RegisterCallstackCommand& registration : sent) {
        // The fingerprint must be recomputable from the sent stack alone.
        EXPECT_EQ(callstack_fingerprint(registration.callstack), registration.fingerprint);
        // calls[0] is the calling frame and calls[1] the innermost one, in take_fingerprints.
        ASSERT_EQ(registration.callstack.size(), 2u);
        EXPECT_EQ(registration.callstack.calls[1].function, function);
    }
    // The two captures differ only in the innermost frame's position.
    EXPECT_EQ(sent[0].callstack.calls[0], sent[1].callstack.calls[0]);
    EXPECT_NE(sent[0].callstack.calls[1].line_number, sent[1].callstack.calls[1].line_number);
}

TEST(Capture, AThreadOutsidePythonCodeCarriesNoStalePythonFrames) {
    ProfilerHarness::start();
    ASSERT_TRUE(run_python("def leaf():\n    return 1\n"));
    CallstackFingerprint never_ran_python;
    // A fresh thread that has never run Python gives the baseline fingerprint.
    std::thread([&] { never_ran_python = capture_here(); }).join();

    CallstackFingerprint inside;
    CallstackFingerprint after_python_returned;
    std::thread([&] {
        ASSERT_TRUE(run_python("inside = _hook_probe.fingerprint()\nleaf()"));
        after_python_returned = capture_here();
    }).join();
    // Read back on this thread after the join, since Python running on the other thread set it.
    inside = eval_fingerprint("inside");

    // Once leaf() and run_python have returned, the thread's capture equals the baseline, so no
    // frames of the finished code remain.
    EXPECT_EQ(after_python_returned, never_ran_python);
    EXPECT_NE(inside, never_ran_python);
}

// A thread remembers the last stack it found registered, to skip the registry next time. After
// fork the child's registry starts empty, and the forking thread's memory of the parent's
// registry must not keep its stack out of the child's.
TEST(Capture, AForkedChildRegistersAgainTheStackItsThreadLastRegistered) {
    ProfilerHarness::start();
    const CallstackFingerprint here = capture_here();
    ASSERT_EQ(capture_here(), here);
    // maybe_register returns false here because the first capture already put the stack in the
    // registry.
    ASSERT_FALSE(LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(here));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the child-after-fork handler does to these two statics.
        tracker::reinitialize_UPDATE_STATE_static();
        reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
        // The fingerprint must not change across fork.
        const bool same = capture_here() == here;
        // Registered by the capture: a second registration finds it there.
        const bool registered = !LOCAL_PROCESS_FINGERPRINT_REGISTRY->maybe_register(here);
        // _exit ends the child without gtest's or static teardown; the exit code carries the
        // result to the parent.
        _exit(same && registered ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The raw status is printed on failure so that a crash can be told from a failed check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quorvex::recording
