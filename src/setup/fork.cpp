#include "setup/fork.h"

#include <cxxabi.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configuration/configuration.h"
#include "ipc/channel_descriptors.h"
#include "jobs/job.h"
#include "memory/api.h"
#include "memory/child_channel.h"
#include "memory/pid.h"
#include "memory/thread_state.h"
#include "python/binding.h"
#include "python/eval_hook.h"
#include "python/main_source.h"
#include "python/objects.h"
#include "recording/capture.h"
#include "setup/initialize.h"
#include "setup/last_thread.h"
#include "setup/module_once.h"
#include "threads/native_thread.h"
#include "util/log.h"
#include "util/panic.h"

namespace quorvex::setup {

constinit thread_local bool FORK_WITHOUT_EXECVE [[gnu::tls_model("initial-exec")]] = false;

namespace {

using memory::thread_state::prevent_tracking;

// Registers this library's before-fork function with the interpreter, through the outside
// package, so that every fork the interpreter performs is marked.
constexpr const char* kRegisterForkHookSource =
    "\n"
    "import os\n"
    "import sys\n"
    "def __handler():\n"
    "    from quorvex.api import _load_module\n"
    "    module =  _load_module(\"_quorvex_fork\")\n"
    "    os.register_at_fork(before=module.before_fork_without_execve)\n"
    "__handler()\n";

extern "C" void parent_handler() { after_fork_in_parent_process(); }

extern "C" void child_handler() {
    // Nothing may leave a handler that the C library calls; reset_after_fork catches all but a
    // thread-ending forced unwind, which must pass.
    reset_after_fork();
}

// The fork-safe statics, in the order in which a forked child puts them back.
void reinitialize_fork_safe_statics() noexcept {
    memory::api::reinitialize_PID_static();
    memory::api::reinitialize_UPDATE_STATE_static();
    threads::reinitialize_TID_TO_DLL_static();
    recording::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    python::reinitialize_ALL_THREAD_FRAMES_static();
    configuration::reinitialize_CONFIGURATION_static();
    memory::child_channel::reinitialize_CHILD_CHANNEL_static();
    jobs::reinitialize_JOB_SESSION_static();
}

PyMethodDef fork_methods[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef fork_module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorvex_fork",
    "Define a new Python module.",
    -1,
    fork_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* fork_module = nullptr;

}  // namespace

void register_fork_handlers() {
    {
        python::InterpreterLock lock;
        python::run_in_main_namespace_or_panic(kRegisterForkHookSource,
                                               "Failed to register the fork handler");
    }
    // The result is not examined: it fails only when out of memory.
    ::pthread_atfork(nullptr, parent_handler, child_handler);
}

void after_fork_in_parent_process() noexcept { FORK_WITHOUT_EXECVE = false; }

void reset_after_fork() {
    const bool marked = FORK_WITHOUT_EXECVE;
    FORK_WITHOUT_EXECVE = false;
    if (!marked) return;

    // The parent's side of the channel (its listener, its connections, its event loops) is not
    // this process's: closed first, before anything here opens a descriptor of its own.
    ipc::close_inherited_descriptors();

    // The child is single-threaded here; nothing below may wait for a lock that a parent thread
    // held at the fork, so the statics are put back before anything reads them.
    memory::thread_state::reinitialize_THREAD_STATE();
    {
        auto no_tracking = prevent_tracking();
        python::reinitialize_THREAD_STACK();
        threads::reinitialize_THREAD_LOCAL_DLL();
        reinitialize_fork_safe_statics();
    }

    std::string failure;
    try {
        std::optional<std::vector<ThreadIdentity>> before;
        {
            auto no_tracking = prevent_tracking();
            before = live_threads();
        }
        Result<void> initialized = quorvex_initialize(InitializationMode::ChildProcessPostFork);
        if (initialized) {
            // Every thread of the profiler runs now; the caller is a thread of the program.
            watch_for_last_program_thread(std::move(before));
            return;
        }
        failure = initialized.error().outermost();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Panic& panic) {
        failure = panic.message();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "internal error";
    }
    try {
        auto no_tracking = prevent_tracking();
        log::error("quorvex::fork", "Error reinitializing Quorvex in subprocess: {}", failure);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
    FORK_WITHOUT_EXECVE = true;
    return python::none();
}

PyObject* make_fork_module() {
    return module_once(fork_module, fork_module_definition, [](PyObject*) { return true; });
}

}  // namespace quorvex::setup
