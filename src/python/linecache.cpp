#define PY_SSIZE_T_CLEAN
#include "python/linecache.h"

#include <Python.h>

#include "python/objects.h"

namespace quorvex::python::linecache {

namespace {

// Runs with the lock held. An error leaves a Python exception set, which the caller clears.
std::string read_line(std::string_view filename, uint32_t line_number) {
    Ref module(PyImport_ImportModule("linecache"));
    if (!module) return {};
    Ref name(
        PyUnicode_FromStringAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    if (!name) return {};
    Ref line(PyLong_FromUnsignedLong(line_number));
    if (!line) return {};
    Ref result(PyObject_CallMethod(module.get(), "getline", "OO", name.get(), line.get()));
    if (!result) return {};
    Ref text(PyObject_Str(result.get()));
    if (!text) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return {};
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line_number) const {
    if (line_number == 0) return {};
    // Taking the lock of an interpreter that is not running (or is being torn down) would crash.
    if (!Py_IsInitialized()) return {};
    InterpreterLock lock;
    // Keep an exception that the caller may have pending: this read must leave no trace.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::string line = read_line(filename, line_number);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        line.clear();
    }
    PyErr_Restore(type, value, traceback);
    return line;
}

}  // namespace quorvex::python::linecache
