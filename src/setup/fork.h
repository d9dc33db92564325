#pragma once

// Fork handling: a child forked through the interpreter without exec re-initialises the profiler
// as a child of the first profiled process.
//
// Three steps, each where it can be done safely:
//   1. The interpreter's before-fork hook (`_quorvex_fork.before_fork_without_execve`) marks the
//      forking thread, and in the first process checks that the channel's listener is still its
//      own (otherwise following stops there, before the child is made).
//   2. In the child of a marked fork, the library's child fork handler (util/fork_handlers.h,
//      right after the fork, before anything else runs) puts SIGTERM back to the default action
//      when its handler is the launcher's (held back since the prepare handler, so that none
//      reaches the child before), closes the descriptors of the parent's side of the channel
//      that are still the parent's (ipc/channel_descriptors.h), and resets the thread's
//      thread-local state and the fork-safe statics, so that nothing of the parent's state is
//      used from then on. It takes no lock and allocates nothing.
//   3. The interpreter's after-fork hook in the child (registered after the interpreter's own
//      modules' hooks, so it runs after them and before the program's) re-initialises the
//      profiler in child mode: by then the interpreter has made its locks and thread states the
//      child's, and runs no code of ours in Python (a signal that arrives meanwhile is the
//      program's to take, at the program's next instruction, as without the profiler).
// A fork that does not pass through the interpreter (made from C code) is not marked, and its
// child keeps everything as inherited.

#include <Python.h>

namespace quorvex::setup {

// True on a thread from the moment the interpreter is about to fork on it until the parent's or
// the child's fork handler clears it; false in every new thread.
extern constinit thread_local bool FORK_WITHOUT_EXECVE [[gnu::tls_model("initial-exec")]];

// Registers `before_fork_without_execve` as the interpreter's before-fork hook (through the
// outside package's _load_module, run in __main__'s namespace with the interpreter lock) and the
// child's re-initialisation as its after-fork hook in the child. A Python exception from either
// registration is a panic. (The C fork handlers are registered at load: util/fork_handlers.h.)
void register_fork_handlers();

// The parent's fork handler: clears FORK_WITHOUT_EXECVE on the calling thread and lets through
// the SIGTERM that the prepare handler held back.
void after_fork_in_parent_process() noexcept;

// The child's fork handler: when the fork was marked, puts the launcher's SIGTERM handler back to
// the default action and lets SIGTERM through, closes the descriptors of the parent's side
// of the channel that are still the parent's, resets the thread-local tracking state, shadow
// stack and starting library, puts the fork-safe statics back to never used, and leaves the
// re-initialisation to set_up_child_after_fork. When some descriptor of the parent's channel was
// no longer the parent's at the fork, or the parent had stopped following its children, the
// child is not re-initialised (and its own children will not be either).
void reset_after_fork() noexcept;

// The interpreter's after-fork hook in the child: once after a marked fork, re-initialises the
// profiler in child mode; a failure is logged (target "quorvex::fork") and the child's program
// goes on. Runs no Python code and never raises.
void set_up_child_after_fork();

// `before_fork_without_execve()`: sets FORK_WITHOUT_EXECVE on the calling thread.
PyObject* py_before_fork_without_execve(PyObject* module, PyObject* unused);

// The module `_quorvex_fork` (new reference; built once per process), or null with a Python
// exception set.
PyObject* make_fork_module();

}  // namespace quorvex::setup
