#include "setup/child_ipc_module.h"

#include "allocator/thread_state.h"
#include "python/binding.h"
#include "python/objects.h"
#include "setup/module_once.h"
#include "tracker/broken_state.h"
#include "tracker/state_thread.h"
#include "util/panic.h"

namespace quorvex::setup {

namespace {

using allocator::prevent_tracking;

// `atexit.register` and `clear_child_ipc_queue`, taken when the process initialises (or, in a
// forked child, inherited from the parent that took them), so that registering the exit hook
// calls no Python code: a pending signal, an audit hook or a trace function of the program then
// has nothing of ours to run in. Kept for the life of the process.
PyObject* ATEXIT_REGISTER = nullptr;
PyObject* CLEAR_QUEUE = nullptr;

PyMethodDef child_ipc_methods[] = {
    {"clear_child_ipc_queue", py_clear_child_ipc_queue, METH_NOARGS,
     "clear_child_ipc_queue()\n--\n\n"
     "Try to clear out the child's IPC queue to be sent to parent; to be run at\n"
     "child process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef child_ipc_module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorvex_child_ipc",
    "Define a new Python module.",
    -1,
    child_ipc_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* child_ipc_module = nullptr;

}  // namespace

void prepare_shutdown_hook() {
    if (ATEXIT_REGISTER != nullptr && CLEAR_QUEUE != nullptr) return;
    python::InterpreterLock lock;
    python::Ref atexit(PyImport_ImportModule("atexit"));
    python::Ref module(atexit ? make_child_ipc_module() : nullptr);
    PyObject* register_function =
        module ? PyObject_GetAttrString(atexit.get(), "register") : nullptr;
    PyObject* clear = register_function != nullptr
                          ? PyObject_GetAttrString(module.get(), "clear_child_ipc_queue")
                          : nullptr;
    if (clear == nullptr) {
        Py_XDECREF(register_function);
        panic("Failed to register the child's exit hook: " + python::take_exception_text().line());
    }
    ATEXIT_REGISTER = register_function;
    CLEAR_QUEUE = clear;
}

void register_shutdown_hook() {
    prepare_shutdown_hook();
    python::InterpreterLock lock;
    python::Ref result(PyObject_CallOneArg(ATEXIT_REGISTER, CLEAR_QUEUE));
    if (!result) {
        panic("Failed to register the child's exit hook: " + python::take_exception_text().line());
    }
}

PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
    return python::guarded_call([]() -> PyObject* {
        if (tracker::PROFILING_BROKEN.is_broken()) return python::none();
        {
            auto no_tracking = prevent_tracking();
            const tracker::ReleasedInterpreterLock released;
            tracker::UPDATE_STATE->shutdown();
        }
        return python::none();
    });
}

PyObject* make_child_ipc_module() {
    return module_once(child_ipc_module, child_ipc_module_definition,
                       [](PyObject*) { return true; });
}

}  // namespace quorvex::setup
