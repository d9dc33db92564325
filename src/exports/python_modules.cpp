// The module initialisers that the interpreter calls when it imports this library under one of
// its four module names. Each only forwards to the layer that builds the module; none lets a C++
// exception out (the builders turn failures into Python exceptions).

#include <Python.h>

#include "jobs/jobs_module.h"
#include "setup/child_ipc_module.h"
#include "setup/fork.h"
#include "setup/setup_module.h"

#define QUORVEX_EXPORT extern "C" __attribute__((visibility("default")))

QUORVEX_EXPORT PyObject* PyInit__quorvex_setup() { return quorvex::setup::make_setup_module(); }

QUORVEX_EXPORT PyObject* PyInit__quorvex_jobs() { return quorvex::jobs::make_jobs_module(); }

QUORVEX_EXPORT PyObject* PyInit__quorvex_fork() { return quorvex::setup::make_fork_module(); }

QUORVEX_EXPORT PyObject* PyInit__quorvex_child_ipc() {
    return quorvex::setup::make_child_ipc_module();
}
