#pragma once

// The extension modules of the library are built once per process: importing the library again
// under the same name (from another path, or after the module left sys.modules) hands out the
// same module object.

#include <Python.h>

#include "allocator/thread_state.h"
#include "python/binding.h"

namespace quorvex::setup {

// A new reference to the module that `slot` holds, building it first with `definition` and then
// `populate(module)` (which returns false with a Python exception set on failure) when the slot
// is empty. The caller holds the interpreter lock, which serialises the build. Null with a Python
// exception set on failure; a panic becomes a Python exception too.
template <class Populate>
PyObject* module_once(PyObject*& slot, PyModuleDef& definition, Populate&& populate) {
    return python::guarded_call([&]() -> PyObject* {
        if (slot == nullptr) {
            auto no_tracking = allocator::prevent_tracking();
            PyObject* module = PyModule_Create(&definition);
            if (module == nullptr) return nullptr;
            if (!populate(module)) {
                Py_DECREF(module);
                return nullptr;
            }
            // Held for the life of the process.
            slot = module;
        }
        Py_INCREF(slot);
        return slot;
    });
}

}  // namespace quorvex::setup
