/*
 * Builds the `_quorvex_setup` module once per process. make_setup_module first completes the
 * method table with the jobs layer's credentials entry. Then module_once creates the module from
 * the definition, adds the InitializationMode type and keeps the module in setup_module.
 */
#include "setup/setup_module.h"

#include "jobs/credentials.h"
#include "setup/initialization_mode.h"
#include "setup/initialize.h"
#include "setup/module_once.h"

namespace quorvex::setup {

namespace {

// Filled in when the module is first built: the credentials entry is defined by the jobs layer.
PyMethodDef setup_methods[] = {
    {"quorvex_initialize",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py_quorvex_initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "Minimal initialization, just enough that we can get some logging going in\n"
     "case things go wrong, and to do some other initialization. Call from Python\n"
     "on startup."},
    {nullptr, nullptr, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef setup_module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quorvex_setup",
    "",
    -1,
    setup_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* setup_module = nullptr;

// PyModule_AddObject takes over the reference only on success, hence the extra reference
// beforehand and its release when adding fails.
bool add_initialization_mode(PyObject* module) {
    PyTypeObject* type = initialization_mode_type();
    if (type == nullptr) return false;
    Py_INCREF(type);
    if (PyModule_AddObject(module, "InitializationMode", reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

}  // namespace

PyObject* make_setup_module() {
    // The null check makes this copy happen once. It must come before module_once, because
    // PyModule_Create reads the table; the third entry stays null and ends the table.
    if (setup_methods[1].ml_name == nullptr) setup_methods[1] = jobs::STORE_API_TOKEN_METHOD;
    return module_once(setup_module, setup_module_definition, add_initialization_mode);
}

}  // namespace quorvex::setup
