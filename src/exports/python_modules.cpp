// The module initialisers that the interpreter calls when it imports this library under one of
// its four module names. Each only forwards to the layer that builds the module; none lets a C++
// exception out (the builders turn failures into Python exceptions). On an interpreter other than
// the one the library is built for, none builds anything: the import fails with a RuntimeError
// that names both, and nothing of the library runs in that interpreter.

#include <Python.h>

#include "jobs/jobs_module.h"
#include "python/python_version.h"
#include "setup/child_ipc_module.h"
#include "setup/fork.h"
#include "setup/setup_module.h"

#define QUORVEX_EXPORT extern "C" __attribute__((visibility("default")))

using quorvex::python::refuse_module_on_unsupported_interpreter;

QUORVEX_EXPORT PyObject* PyInit__quorvex_setup() {
    if (refuse_module_on_unsupported_interpreter()) return nullptr;
    return quorvex::setup::make_setup_module();
}

QUORVEX_EXPORT PyObject* PyInit__quorvex_jobs() {
    if (refuse_module_on_unsupported_interpreter()) return nullptr;
    return quorvex::jobs::make_jobs_module();
}

QUORVEX_EXPORT PyObject* PyInit__quorvex_fork() {
    if (refuse_module_on_unsupported_interpreter()) return nullptr;
    return quorvex::setup::make_fork_module();
}

QUORVEX_EXPORT PyObject* PyInit__quorvex_child_ipc() {
    if (refuse_module_on_unsupported_interpreter()) return nullptr;
    return quorvex::setup::make_child_ipc_module();
}
