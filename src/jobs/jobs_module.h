#pragma once

// The extension module `_quorvex_jobs`, through which the outside Python package starts, names,
// finishes and queries jobs and can shut profiling down, and the exit hook of single-job mode.

#include <Python.h>

namespace quorvex::jobs {

// The module `_quorvex_jobs` as a new reference (what PyInit__quorvex_jobs returns), or null with
// a Python exception set.
PyObject* make_jobs_module();

// Has the interpreter call the package's `_finish_job` at exit (`atexit.register`), without
// running Python code in the program's `__main__`. A Python error is an internal error: it panics.
void register_shutdown_hook_for_process_mode();

// The functions of the module; each turns a panic into a Python exception.
PyObject* py_set_job_id(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_start_job(PyObject* module, PyObject* args, PyObject* kwargs);
// `finish_job(*, program_ending=False)`: the package passes True where the program ends after
// the call (its exit hook, a signal), which bounds the upload by the call's wait.
PyObject* py_finish_job(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_job_status(PyObject* module, PyObject* unused);
PyObject* py_abort_profiling(PyObject* module, PyObject* unused);
PyObject* py_is_parent_process(PyObject* module, PyObject* unused);

}  // namespace quorvex::jobs
