#pragma once

// The child's side of interpreter exit: before a child process of a profiled tree goes away, its
// queued tracking commands are drained to the first process. The module `_quorvex_child_ipc`
// holds the function that does it; register_shutdown_hook registers it as an exit hook.

#include <Python.h>

namespace quorvex::setup {

// Takes `atexit.register` and `_quorvex_child_ipc.clear_child_ipc_queue` for
// register_shutdown_hook, once per process (a forked child inherits them). Call it with the
// interpreter initialised, where Python code may run (at start-up). A failure is a panic.
void prepare_shutdown_hook();

// Registers `clear_child_ipc_queue` with `atexit`, by calling the two taken by
// prepare_shutdown_hook (which it calls first when they were not taken yet): no Python code of
// ours runs, so nothing the program set up (a pending signal's handler, an audit hook, a trace
// function) runs inside it. A failure is a panic.
void register_shutdown_hook();

// `clear_child_ipc_queue()`: returns at once when profiling is broken; otherwise, with the
// interpreter lock released, shuts the state sender down, which closes the command channel and
// waits (about a second at most) until the channel thread has forwarded what was queued.
PyObject* py_clear_child_ipc_queue(PyObject* module, PyObject* unused);

// The module `_quorvex_child_ipc` (new reference; built once per process), or null with a Python
// exception set.
PyObject* make_child_ipc_module();

}  // namespace quorvex::setup
