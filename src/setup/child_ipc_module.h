#pragma once

// The child's side of interpreter exit: before a child process of a profiled tree goes away, its
// queued tracking commands are drained to the first process. The module `_quorvex_child_ipc`
// holds the function that does it; register_shutdown_hook has the interpreter register it as an
// exit hook.

#include <Python.h>

namespace quorvex::setup {

// Asks the interpreter (Py_AddPendingCall; the result is not examined) to run, on its main thread
// at its next opportunity, the registration of `_quorvex_child_ipc.clear_child_ipc_queue` with
// `atexit` through the outside package. A Python exception from the registration is a panic,
// which marks profiling broken; the program's own code is not interrupted by it.
void register_shutdown_hook();

// `clear_child_ipc_queue()`: returns at once when profiling is broken; otherwise, with the
// interpreter lock released, shuts the state sender down, which closes the command channel and
// waits (about a second at most) until the channel thread has forwarded what was queued.
PyObject* py_clear_child_ipc_queue(PyObject* module, PyObject* unused);

// The module `_quorvex_child_ipc` (new reference; built once per process), or null with a Python
// exception set.
PyObject* make_child_ipc_module();

}  // namespace quorvex::setup
