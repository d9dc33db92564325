/*
 * Tests the fork module's per-thread mark and the handlers that run around a fork. The fixture
 * starts the embedded interpreter and clears FORK_WITHOUT_EXECVE before and after each test, so a
 * test that leaves the mark set cannot affect the next one. The Python-level
 * before_fork_without_execve sets the mark only on the calling thread, and
 * after_fork_in_parent_process clears it. In a child, reset_after_fork runs before
 * set_up_child_after_fork, and the mark decides whether the inherited statics are kept or rebuilt.
 * Tests that change process state run in a forked child through run_forked, whose exit status
 * counts the failed checks.
 */
#include "setup/fork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "configuration/configuration.h"
#include "python/objects.h"
#include "setup/forked.h"
#include "support/embedded_python.h"
#include "tracker/commands.h"
#include "tracker/pid.h"
#include "tracker/state_thread.h"

namespace quorvex::setup {
namespace {

using python::Ref;
using testing::run_forked;

class ForkModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quorvex::testing::ensure_python();
        // The mark is read per thread (see the first test), so this reset covers the thread that
        // runs the test body.
        FORK_WITHOUT_EXECVE = false;
    }
    void TearDown() override { FORK_WITHOUT_EXECVE = false; }
};

TEST_F(ForkModuleTest, BeforeForkMarksOnlyTheCallingThreadUntilTheParentHandler) {
    {
        // The module is built and called with the interpreter lock held; the lock is released at
        // the end of the block, before the mark is checked.
        quorvex::testing::PythonLock lock;
        Ref module(make_fork_module());
        ASSERT_TRUE(module);
        Ref result(PyObject_CallMethod(module.get(), "before_fork_without_execve", nullptr));
        EXPECT_EQ(result.get(), Py_None);
    }
    EXPECT_TRUE(FORK_WITHOUT_EXECVE);
    bool other_thread_marked = true;
    // The flag starts at true, so the expectation passes only if the new thread really read its
    // own mark as false.
    std::thread([&] { other_thread_marked = FORK_WITHOUT_EXECVE; }).join();
    EXPECT_FALSE(other_thread_marked);

    // The parent handler clears the mark on the calling thread, which is the thread that set it.
    after_fork_in_parent_process();
    EXPECT_FALSE(FORK_WITHOUT_EXECVE);
}

TEST_F(ForkModuleTest, IsBuiltOnceWithItsDocumentedFunction) {
    quorvex::testing::PythonLock lock;
    Ref first(make_fork_module());
    Ref second(make_fork_module());
    ASSERT_TRUE(first);
    // A second build returns the same object, so the module is cached after the first call.
    EXPECT_EQ(first.get(), second.get());
    Ref function(PyObject_GetAttrString(first.get(), "before_fork_without_execve"));
    ASSERT_TRUE(function);
    Ref doc(PyObject_GetAttrString(function.get(), "__doc__"));
    Ref signature(PyObject_GetAttrString(function.get(), "__text_signature__"));
    ASSERT_TRUE(doc && signature);
    EXPECT_STREQ(PyUnicode_AsUTF8(doc.get()), "Prepare for fork()-without-execve().");
    EXPECT_STREQ(PyUnicode_AsUTF8(signature.get()), "()");
}

// The child handler of a fork that the interpreter did not mark keeps everything the child
// inherited: the parent's process id and its loaded configuration.
TEST_F(ForkModuleTest, UnmarkedForkKeepsTheInheritedState) {
    const uint32_t parent_pid = *tracker::PID;
    const int status = run_forked([&] {
        int failures = 0;
        // With the mark unset, reset_after_fork keeps the statics, so tracker::PID still holds the
        // parent's id after both handlers.
        reset_after_fork();
        set_up_child_after_fork();
        QUORVEX_CHILD_CHECK(failures, *tracker::PID == parent_pid);
        return failures;
    });
    EXPECT_EQ(status, 0);
}

// A marked fork puts the fork-safe statics back (the child reads its own process id) and clears
// the mark; re-initialisation, from the interpreter's after-fork hook, then fails in this test
// program (its configuration is a parent), which is only logged, and the child goes on.
TEST_F(ForkModuleTest, MarkedForkResetsTheStaticsAndLogsAFailedReinitialization) {
    const uint32_t parent_pid = *tracker::PID;
    const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                            ("quorvex-fork-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::filesystem::path log_file = directory / "stderr";
    const int status = run_forked([&] {
        int failures = 0;
        ::unsetenv("__QUORVEX_IPC_DIRECTORY");
        ::unsetenv("QUORVEX_OUTPUT_PATH");
        ::setenv("TMPDIR", directory.c_str(), 1);
        // The child's standard error goes to this file, so the parent can read the logged error
        // after the child exits, and the descriptor's offset counts the bytes written.
        const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDERR_FILENO);
        // The mark is set by hand as the interpreter's before-fork call would, because run_forked
        // does not set it.
        FORK_WITHOUT_EXECVE = true;
        reset_after_fork();
        QUORVEX_CHILD_CHECK(failures, !FORK_WITHOUT_EXECVE);
        // After a marked reset the child reads its own process id again, so PID equals getpid and
        // differs from the parent's.
        QUORVEX_CHILD_CHECK(failures, *tracker::PID == static_cast<uint32_t>(::getpid()));
        QUORVEX_CHILD_CHECK(failures, *tracker::PID != parent_pid);
        set_up_child_after_fork();
        // Once only.
        const off_t logged = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
        // The offset is taken after the first call and compared after the second; an unchanged
        // offset means the second call wrote nothing.
        set_up_child_after_fork();
        QUORVEX_CHILD_CHECK(failures, ::lseek(STDERR_FILENO, 0, SEEK_CUR) == logged);
        return failures;
    });
    EXPECT_EQ(status, 0);
    // run_forked has already waited for the child, which flushed stderr before _exit, so the file
    // is complete here.
    std::ifstream in(log_file);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(logged.find("ERROR quorvex::fork] Error reinitializing Quorvex in subprocess: "
                          "Re-initialization after fork in a process that is not a child process"),
              std::string::npos)
        << logged;
    // Removed only after the log has been read into `logged`.
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace quorvex::setup
