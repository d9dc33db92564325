#include "setup/fork.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "ipc/channel_descriptors.h"
#include "ipc/parent.h"
#include "jobs/job.h"
#include "python/binding.h"
#include "python/eval_hook.h"
#include "python/objects.h"
#include "recording/callstack_capture.h"
#include "setup/initialize.h"
#include "setup/last_thread.h"
#include "setup/module_once.h"
#include "threads/native_thread.h"
#include "tracker/child_channel.h"
#include "tracker/pid.h"
#include "tracker/state_thread.h"
#include "util/fork_handlers.h"
#include "util/log.h"
#include "util/panic.h"

namespace quorvex::setup {

constinit thread_local bool FORK_WITHOUT_EXECVE [[gnu::tls_model("initial-exec")]] = false;

namespace {

using allocator::prevent_tracking;

// Whether the marked fork is made on the process's initial thread. A child forked on another
// thread ends, as without the profiler, when that thread ends (it is the child's only thread of
// the program): only such a child needs the watcher of setup/last_thread.h.
constinit thread_local bool FORKING_ON_INITIAL_THREAD [[gnu::tls_model("initial-exec")]] = false;

// In a child: set by the child's fork handler after a marked fork, taken by the interpreter's
// after-fork hook. A plain value of the child's only thread.
enum class ChildSetUp : uint8_t { None, Pending, PendingWithWatcher };
constinit ChildSetUp CHILD_SET_UP = ChildSetUp::None;

// The fork-safe statics, in the order in which a forked child puts them back.
void reinitialize_fork_safe_statics() noexcept {
    tracker::reinitialize_PID_static();
    tracker::reinitialize_UPDATE_STATE_static();
    threads::reinitialize_THREAD_LIBRARIES_static();
    recording::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
    python::reinitialize_ALL_THREAD_FRAMES_static();
    // The child keeps the first process's socket directory, in memory.
    configuration::reinitialize_for_forked_child();
    tracker::reinitialize_CHILD_CHANNEL_static();
    jobs::reinitialize_JOB_SLOT_static();
}

// Whether SIGTERM's handler, as the forking thread found it right before the fork, is the
// launcher's (python/quorvex/launcher.py), which finishes the first process's job. A plain value:
// the child reads it without touching any Python object (each would be copied into the child).
constinit bool SIGTERM_HANDLER_IS_LAUNCHERS = false;

// What the check before each fork needs, taken once at initialisation, so that it allocates
// nothing (after a fork every page the parent writes is copied again): `_signal.getsignal`, the
// number SIGTERM, the name of the launcher's mark, and the last handler looked at with its answer.
struct SigtermCheck {
    PyObject* getsignal = nullptr;
    PyObject* number = nullptr;
    PyObject* mark = nullptr;
    PyObject* handler = nullptr;  // a reference kept, so that its address is not reused
    bool launchers = false;
};
SigtermCheck SIGTERM_CHECK;

void prepare_sigterm_check() {
    python::Ref signal_module(PyImport_ImportModule("_signal"));
    PyObject* getsignal =
        signal_module ? PyObject_GetAttrString(signal_module.get(), "getsignal") : nullptr;
    PyObject* number = getsignal != nullptr ? PyLong_FromLong(SIGTERM) : nullptr;
    PyObject* mark =
        number != nullptr ? PyUnicode_InternFromString("_quorvex_default_in_child") : nullptr;
    if (mark == nullptr) {
        Py_XDECREF(getsignal);
        Py_XDECREF(number);
        panicf("Failed to register the fork handler: {}", python::take_exception_text().line());
    }
    SIGTERM_CHECK = SigtermCheck{.getsignal = getsignal, .number = number, .mark = mark};
}

// Before a fork: whether SIGTERM's Python handler is marked `_quorvex_default_in_child`. Leaves
// no exception set.
bool sigterm_handler_is_launchers() {
    SigtermCheck& check = SIGTERM_CHECK;
    if (check.getsignal == nullptr) return false;
    PyObject* handler = PyObject_CallOneArg(check.getsignal, check.number);
    if (handler == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (handler != check.handler) {
        python::Ref marked(PyLong_Check(handler) ? nullptr : PyObject_GetAttr(handler, check.mark));
        check.launchers = marked && PyObject_IsTrue(marked.get()) == 1;
        PyErr_Clear();
        std::swap(check.handler, handler);
    }
    Py_XDECREF(handler);
    return check.launchers;
}

// A forked child has no job: with the launcher's handler it dies by SIGTERM at once, as without
// the profiler. The handler goes back to the default action in the C library only: the
// interpreter's own way (`signal.signal`) first runs the Python handlers of the signals that have
// arrived, and a Ctrl-C's KeyboardInterrupt raised there would be lost to the program. (So
// `signal.getsignal` in such a child still names the launcher's handler, which never runs.)
//
// That happens in the child's fork handler, and SIGTERM is held back (blocked on the forking
// thread, whose mask the child inherits) from the prepare handler until then: a SIGTERM that
// reached the child before the default is back would go to the interpreter's handler, and one
// that came before the interpreter's own after-fork step would be dropped there (the step clears
// the signals that arrived) and the child would live on, where the plain one dies. A
// multiprocessing pool that terminates a worker that is still starting meets exactly that.

// Set by the prepare handler on the forking thread when it blocked SIGTERM.
constinit thread_local bool SIGTERM_HELD [[gnu::tls_model("initial-exec")]] = false;

void sigterm_set(sigset_t& set) noexcept {
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
}

// The prepare handler: before a marked fork whose SIGTERM handler is the launcher's, blocks
// SIGTERM on the forking thread (unless it is blocked already).
void hold_sigterm_for_fork() noexcept {
    SIGTERM_HELD = false;
    if (!FORK_WITHOUT_EXECVE || !SIGTERM_HANDLER_IS_LAUNCHERS) return;
    const int kept_errno = errno;
    sigset_t sigterm;
    sigterm_set(sigterm);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &sigterm, &previous) == 0) {
        SIGTERM_HELD = ::sigismember(&previous, SIGTERM) == 0;
    }
    errno = kept_errno;
}

// In the parent and in the child: unblocks what hold_sigterm_for_fork blocked. A SIGTERM that
// came meanwhile is taken now.
void release_sigterm() noexcept {
    if (!SIGTERM_HELD) return;
    SIGTERM_HELD = false;
    const int kept_errno = errno;
    sigset_t sigterm;
    sigterm_set(sigterm);
    (void)::pthread_sigmask(SIG_UNBLOCK, &sigterm, nullptr);
    errno = kept_errno;
}

// In the child of a marked fork, first thing: the default action back, then SIGTERM let through.
void default_sigterm_in_child() noexcept {
    if (SIGTERM_HANDLER_IS_LAUNCHERS) {
        const int kept_errno = errno;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        errno = kept_errno;
    }
    release_sigterm();
}

// The child's only thread runs in the frames it forked in, whose shadow stack it kept: it is
// listed in the child's thread table now, so that the child's samples show it from the first tick
// on, also when it never enters another frame (a loop at module level, a long sleep, a blocking
// call). A failure leaves it unlisted until it next enters a frame as a thread's first one.
void list_forking_thread() {
    python::ThreadStack* stack = python::existing_thread_stack();
    if (stack == nullptr || stack->depth_of_own_thread() == 0) return;
    auto no_tracking = prevent_tracking();
    python::register_thread(stack);
}

PyObject* py_after_fork_in_child(PyObject*, PyObject*) {
    // Never raises, and leaves no exception set: the interpreter would print it as unraisable.
    set_up_child_after_fork();
    return python::none();
}

PyMethodDef fork_methods[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

// The after-fork hook is a function of no module: the module's contents stay as they are.
PyMethodDef after_fork_in_child_method = {"_quorvex_after_fork_in_child", py_after_fork_in_child,
                                          METH_NOARGS, nullptr};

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

// `os.register_at_fork(before=<this library's before_fork_without_execve>,
// after_in_child=<the child's set-up>)`, so that every fork the interpreter performs is marked,
// and its child set up. Called from C, so that no Python code runs in the program's `__main__`.
// The interpreter's own modules (threading, random) registered theirs when they were imported,
// before the profiler was initialised, so theirs run first in a child; the program's,
// registered later, run after it.
void register_interpreter_fork_hooks() {
    python::Ref module(make_fork_module());
    python::Ref before(module ? PyObject_GetAttrString(module.get(), "before_fork_without_execve")
                              : nullptr);
    python::Ref function(before ? PyCFunction_New(&after_fork_in_child_method, nullptr) : nullptr);
    python::Ref os(function ? PyImport_ImportModule("os") : nullptr);
    python::Ref register_at_fork(os ? PyObject_GetAttrString(os.get(), "register_at_fork")
                                    : nullptr);
    python::Ref arguments(register_at_fork ? PyTuple_New(0) : nullptr);
    python::Ref keywords(arguments ? Py_BuildValue("{s:O,s:O}", "before", before.get(),
                                                   "after_in_child", function.get())
                                   : nullptr);
    python::Ref result(keywords
                           ? PyObject_Call(register_at_fork.get(), arguments.get(), keywords.get())
                           : nullptr);
    if (!result) {
        const std::string failure = python::take_exception_text().line();
        panicf("Failed to register the fork handler: {}", failure);
    }
}

[[gnu::constructor]] void register_c_fork_handlers() {
    set_fork_handlers(ForkStage::ForkHandling, {.prepare = hold_sigterm_for_fork,
                                                .parent = after_fork_in_parent_process,
                                                .child = reset_after_fork});
}

}  // namespace

void register_fork_handlers() {
    python::InterpreterLock lock;
    register_interpreter_fork_hooks();
    prepare_sigterm_check();
}

void after_fork_in_parent_process() noexcept {
    FORK_WITHOUT_EXECVE = false;
    release_sigterm();
}

void reset_after_fork() noexcept {
    const bool marked = FORK_WITHOUT_EXECVE;
    FORK_WITHOUT_EXECVE = false;
    if (!marked) return;
    default_sigterm_in_child();

    // The parent's side of the channel (its listener, its connections, its epoll instance) is not
    // this process's: closed first, before anything here opens a descriptor of its own. A
    // number that no longer holds what the parent made is the program's, and stays open.
    const ipc::InheritedDescriptors inherited = ipc::close_inherited_descriptors();

    // The child is single-threaded here; nothing below may wait for a lock that a parent thread
    // held at the fork, so the statics are put back before anything reads them.
    // The thread's shadow stack stays as it is: the child goes on in the frames it forked in
    // (see list_forking_thread).
    allocator::reinitialize_THREAD_STATE();
    {
        auto no_tracking = prevent_tracking();
        threads::reinitialize_THIS_THREAD_LIBRARY();
        reinitialize_fork_safe_statics();
    }

    // The program closed or replaced the parent's channel before the fork: the parent says so
    // (and stops following) when it next looks; this child is not followed either.
    if (inherited.replaced > 0) ipc::stop_following_quietly();
    if (ipc::following_stopped()) {
        CHILD_SET_UP = ChildSetUp::None;
        return;
    }
    CHILD_SET_UP = FORKING_ON_INITIAL_THREAD ? ChildSetUp::Pending : ChildSetUp::PendingWithWatcher;
}

void set_up_child_after_fork() {
    const ChildSetUp set_up = CHILD_SET_UP;
    CHILD_SET_UP = ChildSetUp::None;
    if (set_up == ChildSetUp::None) return;

    std::string failure;
    try {
        // Asked for first: the initialisation starts the channel thread, and the watcher with it.
        ask_for_last_thread_watcher(set_up == ChildSetUp::PendingWithWatcher);
        Result<void> initialized = quorvex_initialize(InitializationMode::ChildProcessPostFork);
        if (initialized) {
            list_forking_thread();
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
    FORKING_ON_INITIAL_THREAD = ::syscall(SYS_gettid) == ::getpid();
    SIGTERM_HANDLER_IS_LAUNCHERS = sigterm_handler_is_launchers();
    // The first process: a child is followed only while the channel's listener is still ours.
    if (ipc::ChildProcessManager* manager = ipc::child_process_manager()) {
        (void)manager->check_before_fork();
    }
    return python::none();
}

PyObject* make_fork_module() {
    return module_once(fork_module, fork_module_definition, [](PyObject*) { return true; });
}

}  // namespace quorvex::setup
