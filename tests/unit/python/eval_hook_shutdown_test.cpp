// The interpreter's shutdown ends daemon threads from inside frame evaluation, by the forced
// unwinding of pthread_exit, which passes through the hook's frames. This program starts and
// finalises an interpreter of its own in a child process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "python/eval_hook.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"

namespace quorvex::python {
namespace {

// In the child: a daemon thread busy calling Python functions while the interpreter finalises.
[[noreturn]] void run_and_finalize() {
    quorvex::testing::ProfilerHarness::start();
    const bool ran = quorvex::testing::run_python(R"(
import threading
started = threading.Event()
def leaf(i):
    return i + 1
def spin():
    i = 0
    started.set()
    while True:
        i = leaf(i)
worker = threading.Thread(target=spin, daemon=True)
worker.start()
started.wait()
)");
    // Takes the lock back with the main thread's own state, which finalisation requires.
    PyGILState_Ensure();
    const int finalized = Py_FinalizeEx();
    std::_Exit(ran && finalized == 0 ? 0 : 3);
}

TEST(EvalHookShutdown, DaemonThreadsEndInsideHookedFramesWithoutHarm) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) run_and_finalize();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvex::python
