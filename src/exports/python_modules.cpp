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

// PyInit_<name>: the initialiser the interpreter looks for when it imports the module <name>.
#define QUORVEX_MODULE(name, build)                                     \
    QUORVEX_EXPORT PyObject* PyInit_##name() {                          \
        if (refuse_module_on_unsupported_interpreter()) return nullptr; \
        return build();                                                 \
    }

QUORVEX_MODULE(_quorvex_setup, quorvex::setup::make_setup_module)
QUORVEX_MODULE(_quorvex_jobs, quorvex::jobs::make_jobs_module)
QUORVEX_MODULE(_quorvex_fork, quorvex::setup::make_fork_module)
QUORVEX_MODULE(_quorvex_child_ipc, quorvex::setup::make_child_ipc_module)
