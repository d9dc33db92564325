/*
 * Builds the profiler harness once per process and adds the _hook_probe module. bring_up starts
 * the interpreter and starts UPDATE_STATE on a child channel whose sender feeds a channel the
 * harness reads. It then registers _hook_probe in sys.modules and in __main__, and installs the
 * custom eval function. start() keeps the result in a function-local static. The probe functions
 * read the calling thread's shadow stack, function ids and call-stack fingerprint and convert them
 * to Python values, and take_commands drains what the hooks sent.
 */
#define PY_SSIZE_T_CLEAN
#include "support/hook_harness.h"

#include <Python.h>

#include <filesystem>
#include <memory>

#include "allocator/thread_state.h"
#include "python/current_callstack.h"
#include "python/eval_hook.h"
#include "python/function_id.h"
#include "recording/recording.h"
#include "support/embedded_python.h"
#include "tracker/child_channel.h"
#include "tracker/state_thread.h"

namespace quorvex::testing {

namespace {

using tracker::TrackingCommandEnum;

// Each call becomes a (function id, bytecode index) tuple; the "K" format takes an unsigned long
// long, hence the cast. An absent stack yields an empty list.
PyObject* probe_stack(PyObject*, PyObject*) {
    std::optional<memory::Callstack> stack = python::current_thread_python_callstack();
    PyObject* list = PyList_New(0);
    if (list == nullptr || !stack) return list;
    for (const auto& call : stack->calls) {
        PyObject* item =
            Py_BuildValue("(Ki)", static_cast<unsigned long long>(call.function.as_u64()),
                          call.line_number.bytecode_index());
        // On failure both the tuple and the partly built list are released, and null passes the
        // Python error back.
        if (item == nullptr || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_Append adds its own reference, so the local one is dropped.
        Py_DECREF(item);
    }
    return list;
}

PyObject* probe_depth(PyObject*, PyObject*) {
    const python::ThreadStack* stack = python::existing_thread_stack();
    // A thread that never got a shadow stack reports depth 0 rather than an error.
    return PyLong_FromLong(stack == nullptr ? 0 : stack->depth());
}

// Checks the METH_O argument and returns the same object as a code pointer, or null with TypeError
// set.
PyCodeObject* code_argument(PyObject* argument) {
    if (!PyCode_Check(argument)) {
        PyErr_SetString(PyExc_TypeError, "a code object is required");
        return nullptr;
    }
    return reinterpret_cast<PyCodeObject*>(argument);
}

PyObject* probe_stored_id(PyObject*, PyObject* argument) {
    PyCodeObject* code = code_argument(argument);
    if (code == nullptr) return nullptr;
    std::optional<python::FunctionId> id = python::get_code_object_function_id(code);
    // None when the code object has no stored id.
    if (!id) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(id->as_u64());
}

PyObject* probe_expected_id(PyObject*, PyObject* argument) {
    PyCodeObject* code = code_argument(argument);
    if (code == nullptr) return nullptr;
    const char* filename = PyUnicode_AsUTF8(code->co_filename);
    const char* name = PyUnicode_AsUTF8(code->co_name);
    // When either name cannot be encoded, PyUnicode_AsUTF8 has set an exception, which is passed
    // back as it is.
    if (filename == nullptr || name == nullptr) return nullptr;
    // Hashes the file name, name and first line number, so a test can compare the result with
    // stored_id for the same code object.
    return PyLong_FromUnsignedLongLong(
        python::function_id_of(filename, name, code->co_firstlineno).as_u64());
}

PyObject* probe_fingerprint(PyObject*, PyObject*) {
    // The no-tracking guard is held for the whole registration and is passed to it.
    auto no_tracking = allocator::prevent_tracking();
    const memory::CallstackFingerprint fingerprint =
        recording::register_current_callstack(*tracker::UPDATE_STATE, no_tracking);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(fingerprint.hash1),
                         static_cast<unsigned long long>(fingerprint.hash2));
}

PyObject* probe_listed(PyObject*, PyObject*) {
    const linux::ThreadId self = linux::gettid();
    // A linear scan comparing each listed kernel thread id with the caller's.
    for (linux::ThreadId id : python::ALL_THREAD_FRAMES->thread_ids()) {
        if (id == self) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// The all-null entry ends the table, as CPython requires.
PyMethodDef probe_methods[] = {
    {"listed", probe_listed, METH_NOARGS, nullptr},
    {"stack", probe_stack, METH_NOARGS, nullptr},
    {"depth", probe_depth, METH_NOARGS, nullptr},
    {"stored_id", probe_stored_id, METH_O, nullptr},
    {"expected_id", probe_expected_id, METH_O, nullptr},
    {"fingerprint", probe_fingerprint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 declares that the module keeps no per-module state.
PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "_hook_probe",
    nullptr,
    -1,
    probe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

ProfilerHarness* bring_up() {
    ensure_python();

    // A child's command channel whose sending end feeds a channel that this harness reads: the
    // handle then sends as in a forked child, and every command it sends is visible here.
    auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
    // Allocated with new and never deleted, so the pointer given to start_thread stays valid for
    // the rest of the process.
    auto* child = new tracker::ChildChannel(tracker::ChildChannel::create());
    child->sender = std::make_unique<tracker::SenderSlot>(std::move(sender));
    // Without a child's own bookkeeping, which keeps back the removals of blocks it never
    // reported: the hooks' tests see every command the hooks send.
    child->sends.reset();
    {
        auto no_tracking = allocator::prevent_tracking();
        tracker::UPDATE_STATE->start_thread(false, child, no_tracking);
    }

    // The interpreter lock is taken only after the state thread has started, for module creation
    // and the dictionary updates.
    PythonLock lock;
    PyObject* module = PyModule_Create(&probe_module);
    PyObject* modules = PyImport_GetModuleDict();
    // The sys.modules entry lets `import _hook_probe` find the module.
    if (module == nullptr || PyDict_SetItemString(modules, "_hook_probe", module) != 0) {
        PyErr_Print();
        std::abort();
    }
    // The module stays alive through sys.modules' reference, so the pointer can still be stored in
    // __main__ below.
    Py_DECREF(module);
    PyObject* main_globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    if (PyDict_SetItemString(main_globals, "_hook_probe", module) != 0) {
        PyErr_Print();
        std::abort();
    }
    // The eval hook is installed last, once the probe module can be reached.
    python::install_custom_eval_function();
    return new ProfilerHarness(std::move(receiver));
}

}  // namespace

ProfilerHarness& ProfilerHarness::start() {
    // Leaked on purpose, like the process-wide objects it stands beside.
    static ProfilerHarness* harness = bring_up();
    return *harness;
}

std::vector<TrackingCommandEnum> ProfilerHarness::take_commands() {
    std::vector<TrackingCommandEnum> commands;
    while (auto command = receiver_.try_receive()) commands.push_back(std::move(*command));
    return commands;
}

}  // namespace quorvex::testing
