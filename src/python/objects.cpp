/*
 * Turns a Python object's str(), or the pending exception, into C++ strings. Any Python error
 * raised along the way is cleared, so callers never return with one still set. take_exception_text
 * relies on str_of for the exception's message.
 */
#include "python/objects.h"

namespace quorvex::python {

std::optional<std::string> str_of(PyObject* object) {
    if (object == nullptr) return std::nullopt;
    Ref text(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

ExceptionText take_exception_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing turns a lazily raised exception, a type with a raw value or none, into an
    // instance, so str() gives its real message.
    PyErr_NormalizeException(&type, &value, &traceback);
    // The Refs take over the three fetched references, so they are released on every return path.
    const Ref owned_type(type), owned_value(value), owned_traceback(traceback);
    ExceptionText text{.type_name = "unknown error", .message = ""};
    if (type != nullptr && PyType_Check(type)) {
        // A type made in C is named "module.Name"; `__name__` is the part after the last dot.
        const std::string full = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        const size_t dot = full.rfind('.');
        text.type_name = dot == std::string::npos ? full : full.substr(dot + 1);
    }
    if (value != nullptr) text.message = str_of(value).value_or("<unprintable>");
    return text;
}

}  // namespace quorvex::python
