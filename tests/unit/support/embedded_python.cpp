/*
 * Shared interpreter helpers for the tests. ensure_python starts the interpreter once per process,
 * and each helper calls it first, then takes the lock with PythonLock and runs code in __main__'s
 * globals, so names that run_python assigns are visible to later evaluations.
 */
#include "support/embedded_python.h"

#include <mutex>

namespace quorvex::testing {

void ensure_python() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait for a single initialisation.
    std::call_once(once, [] {
        // An argument of 0 skips installing the interpreter's signal handlers, leaving those of
        // the test program in place.
        Py_InitializeEx(0);
        // Release the lock taken by initialisation; tests take it with PythonLock.
        PyEval_SaveThread();
    });
}

bool run_python(const std::string& source) {
    ensure_python();
    PythonLock lock;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    // The same dictionary serves as globals and locals, so assignments land in __main__.
    PyObject* result = PyRun_String(source.c_str(), Py_file_input, globals, globals);
    if (result == nullptr) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(result);
    return true;
}

PyObject* eval_python(const std::string& expression) {
    ensure_python();
    PythonLock lock;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    // PyErr_Print clears the error, so the caller gets null with no exception pending.
    if (result == nullptr) PyErr_Print();
    return result;
}

long eval_long(const std::string& expression) {
    PyObject* value = eval_python(expression);
    // eval_python released its lock before returning, so it is taken again for the conversion and
    // the decref.
    PythonLock lock;
    long result = value != nullptr ? PyLong_AsLong(value) : -1;
    Py_XDECREF(value);
    return result;
}

uint64_t eval_u64(const std::string& expression) {
    PyObject* value = eval_python(expression);
    PythonLock lock;
    uint64_t result = value != nullptr ? PyLong_AsUnsignedLongLong(value) : 0;
    Py_XDECREF(value);
    return result;
}

}  // namespace quorvex::testing
