#pragma once

// Fork handling: a child forked through the interpreter without exec re-initialises the profiler
// as a child of the first profiled process.
//
// The interpreter's before-fork hook (`_quorvex_fork.before_fork_without_execve`, registered by
// register_fork_handlers) marks the forking thread. In the child of a marked fork, the
// pthread_atfork child handler resets the thread's thread-local state and the fork-safe statics
// and calls quorvex_initialize in child mode. A fork that does not pass through the interpreter
// (made from C code) is not marked, and its child keeps everything as inherited.

#include <Python.h>

namespace quorvex::setup {

// True on a thread from the moment the interpreter is about to fork on it until the parent's or
// the child's fork handler clears it; false in every new thread.
extern constinit thread_local bool FORK_WITHOUT_EXECVE [[gnu::tls_model("initial-exec")]];

// Registers `before_fork_without_execve` as the interpreter's before-fork hook (through the
// outside package's _load_module, run in __main__'s namespace with the interpreter lock), then
// the two pthread_atfork handlers below. A Python exception from the registration is a panic.
void register_fork_handlers();

// pthread_atfork's parent handler: clears FORK_WITHOUT_EXECVE on the calling thread.
void after_fork_in_parent_process() noexcept;

// pthread_atfork's child handler: when the fork was marked, closes the descriptors of the
// parent's side of the channel (ipc/channel_descriptors.h), resets the thread-local tracking
// state, shadow stack and starting library, puts the fork-safe statics back to never used and
// re-initialises in child mode; a failure of that is logged (target "quorvex::fork") and the
// child's program goes on.
void reset_after_fork();

// `before_fork_without_execve()`: sets FORK_WITHOUT_EXECVE on the calling thread.
PyObject* py_before_fork_without_execve(PyObject* module, PyObject* unused);

// The module `_quorvex_fork` (new reference; built once per process), or null with a Python
// exception set.
PyObject* make_fork_module();

}  // namespace quorvex::setup
