#include "setup/child_ipc_module.h"

#include <cxxabi.h>

#include "memory/api.h"
#include "memory/broken_state.h"
#include "memory/thread_state.h"
#include "python/binding.h"
#include "python/main_source.h"
#include "setup/module_once.h"
#include "util/panic.h"

namespace quorvex::setup {

namespace {

using memory::thread_state::prevent_tracking;

constexpr const char* kRegisterExitHookSource =
    "\n"
    "import atexit\n"
    "from quorvex.api import _load_module\n"
    "child_ipc = _load_module(\"_quorvex_child_ipc\")\n"
    "atexit.register(child_ipc.clear_child_ipc_queue)\n";

// Runs on the interpreter's main thread, which holds the interpreter lock. Not noexcept: a
// forced unwind must be able to pass (the catch-all below rethrows it).
int register_exit_hook(void*) {
    try {
        auto no_tracking = prevent_tracking();
        python::run_in_main_namespace_or_panic(kRegisterExitHookSource,
                                               "Failed to register the child's exit hook");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The panic hook has marked profiling broken and reported the panic; returning 0 keeps
        // the program's own code from seeing an exception it did not cause.
    }
    return 0;
}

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

void register_shutdown_hook() { Py_AddPendingCall(register_exit_hook, nullptr); }

PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
    return python::guarded_call([]() -> PyObject* {
        if (memory::broken_state::PROFILING_BROKEN.is_broken()) return python::none();
        {
            auto no_tracking = prevent_tracking();
            const memory::api::ReleasedInterpreterLock released;
            memory::api::UPDATE_STATE->shutdown();
        }
        return python::none();
    });
}

PyObject* make_child_ipc_module() {
    return module_once(child_ipc_module, child_ipc_module_definition,
                       [](PyObject*) { return true; });
}

}  // namespace quorvex::setup
