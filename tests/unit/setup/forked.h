#pragma once

// Runs a check in a forked child of the test program, for what changes a process for good
// (tracking switched on, the configuration loaded, profiling broken). The child holds the
// interpreter lock while the check runs; the check returns the child's exit status and writes
// what failed to standard error.

#include <Python.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/embedded_python.h"

namespace quorvex::setup::testing {

inline int run_forked(const std::function<int()>& check) {
    quorvex::testing::ensure_python();
    pid_t pid = -1;
    {
        quorvex::testing::PythonLock lock;
        PyOS_BeforeFork();
        pid = ::fork();
        if (pid == 0) {
            PyOS_AfterFork_Child();
            const int status = check();
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(status);
        }
        PyOS_AfterFork_Parent();
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes the failed condition to standard error and counts it.
#define QUORVEX_CHILD_CHECK(failures, condition)                                               \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++(failures);                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace quorvex::setup::testing
