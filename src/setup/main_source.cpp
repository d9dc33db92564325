/*
 * Runs a Python source text in the `__main__` namespace and turns any exception it raises into the
 * text "<type name>: <message>". The panicking variant passes that text on to panic. text_of turns
 * an object into text with placeholder fallbacks, so building the message never leaves a Python
 * exception pending.
 */
#include "setup/main_source.h"

#include <Python.h>

#include "python/objects.h"
#include "util/panic.h"

namespace quorvex::setup {

namespace {

using python::Ref;

// Returns str() of the object as UTF-8. A null object gives "<unknown>", and a failing str() or
// UTF-8 conversion gives "<unprintable>", after clearing the error that the failure raised.
std::string text_of(PyObject* object) {
    if (object == nullptr) return "<unknown>";
    Ref text(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(data, static_cast<size_t>(size));
}

// The pending exception as "<type name>: <message>", cleared.
std::string take_exception_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising turns a raw value (a tuple, a string or null) into an instance of the type, so
    // that text_of prints the exception's message; the Refs below release all three fetched
    // references.
    PyErr_NormalizeException(&type, &value, &traceback);
    const Ref owned_type(type), owned_value(value), owned_traceback(traceback);
    std::string name = "Exception";
    if (type != nullptr && PyType_Check(type)) {
        name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    }
    return name + ": " + text_of(value);
}

}  // namespace

std::optional<std::string> run_in_main_namespace(const std::string& source) {
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (main_module == nullptr) return take_exception_text();
    PyObject* globals = PyModule_GetDict(main_module);  // borrowed
    // Py_file_input parses the text as a sequence of statements; the result is null only when they
    // raise.
    Ref result(PyRun_String(source.c_str(), Py_file_input, globals, globals));
    if (!result) return take_exception_text();
    return std::nullopt;
}

void run_in_main_namespace_or_panic(const std::string& source, const std::string& what) {
    if (std::optional<std::string> error = run_in_main_namespace(source)) {
        panic(what + ": " + *error);
    }
}

}  // namespace quorvex::setup
