#include "python/display_names.h"

#include <Python.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "python/objects.h"
#include "util/log.h"

namespace quorvex::python {

namespace {

// Failures are logged under the target of the function-location tables they serve.
constexpr std::string_view kLogTarget = "quorvex::memory::api";  // the log lines keep their target

// Takes the pending Python exception and describes it as its last traceback line does:
// "NameError: name 'x' is not defined". Clears the exception.
std::string take_python_error() {
    const ExceptionText text = take_exception_text();
    return text.message.empty() ? text.type_name : text.line();
}

// Raises a Python error of the type named by the builtins module; the type object comes from the
// interpreter at run time (the library never refers to its data symbols directly).
void raise_builtin(const char* type_name, const char* message) {
    Ref module(PyImport_ImportModule("builtins"));
    if (!module) return;                                         // the import error stays set
    PyObject* builtins = PyModule_GetDict(module.get());         // borrowed
    PyObject* type = PyDict_GetItemString(builtins, type_name);  // borrowed
    Ref text(PyUnicode_FromString(message));
    if (type != nullptr && text) PyErr_SetObject(type, text.get());
}

std::optional<std::string> utf8_of(PyObject* object) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
}

// Asks the notebook shell for display names of `files`. Returns nothing with a Python error set
// when a step fails. Holds the interpreter lock.
std::optional<util::HashMap<std::string, std::string>> query_display_names(
    const std::unordered_set<std::string_view>& files) {
    Ref locals(PyDict_New());
    if (!locals) return std::nullopt;
    Ref set(PySet_New(nullptr));
    if (!set) return std::nullopt;
    for (std::string_view file : files) {
        Ref name(PyUnicode_FromStringAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
        if (!name || PySet_Add(set.get(), name.get()) != 0) return std::nullopt;
    }
    if (PyDict_SetItemString(locals.get(), "files", set.get()) != 0) return std::nullopt;

    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (main_module == nullptr) return std::nullopt;
    PyObject* globals = PyModule_GetDict(main_module);  // borrowed
    const std::string snippet(JUPYTER_DISPLAY_NAMES_SNIPPET);
    Ref ran(PyRun_String(snippet.c_str(), Py_file_input, globals, locals.get()));
    if (!ran) return std::nullopt;

    PyObject* result = PyDict_GetItemString(locals.get(), "result");  // borrowed
    if (result == nullptr) {
        raise_builtin("KeyError", "not found");
        return std::nullopt;
    }
    if (!PyDict_Check(result)) {
        const std::string message =
            fmt::format("'{}' object cannot be converted to a dict", Py_TYPE(result)->tp_name);
        raise_builtin("TypeError", message.c_str());
        return std::nullopt;
    }
    util::HashMap<std::string, std::string> names = util::new_hashmap<std::string, std::string>();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(result, &position, &key, &value)) {
        for (PyObject* item : {key, value}) {
            if (!PyUnicode_Check(item)) {
                const std::string message =
                    fmt::format("'{}' object cannot be converted to a str", Py_TYPE(item)->tp_name);
                raise_builtin("TypeError", message.c_str());
                return std::nullopt;
            }
        }
        std::optional<std::string> file = utf8_of(key);
        if (!file) return std::nullopt;
        std::optional<std::string> shown = utf8_of(value);
        if (!shown) return std::nullopt;
        names.insert_or_assign(std::move(*file), std::move(*shown));
    }
    return names;
}

}  // namespace

util::HashMap<std::string, std::string> notebook_display_names(
    const std::unordered_set<std::string_view>& files) {
    std::optional<util::HashMap<std::string, std::string>> names;
    // Without an interpreter there is no notebook shell to ask (and no lock to take).
    if (Py_IsInitialized()) {
        InterpreterLock lock;
        names = query_display_names(files);
        if (!names) {
            // A failure only costs the display names: the report goes on with plain file names.
            log::error(kLogTarget, "=quorvex=: {}", take_python_error());
        }
    }
    if (!names) return util::new_hashmap<std::string, std::string>();
    return std::move(*names);
}

}  // namespace quorvex::python
