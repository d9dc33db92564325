#pragma once

// The outside Python package, `quorvex.api`, whose functions the profiler calls (the exit hook
// that finishes the job, a job's result). They are taken once, when the profiler is initialised:
// a call at a job's end then imports nothing (no `re.py` beside the program's script is run in
// its place) and looks up no name that the program can replace or delete by then (an entry of
// `sys.modules`, a builtin).

#include <Python.h>

namespace quorvex::python {

// A new reference to the attribute `name` of `quorvex.api`; null with a Python exception set.
// The caller holds the interpreter lock.
PyObject* outside_package_attribute(const char* name);

}  // namespace quorvex::python
