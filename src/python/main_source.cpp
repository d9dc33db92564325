/*
 * Runs Python source as statements in `__main__` and reports a raised exception as its one-line
 * text; the wrapper turns that text into a panic labelled by the caller.
 */
#include "python/main_source.h"

#include "python/objects.h"
#include "util/panic.h"

namespace quorvex::python {

std::optional<std::string> run_in_main_namespace(const std::string& source, PyObject* locals) {
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (main_module == nullptr) return take_exception_text().line();
    PyObject* globals = PyModule_GetDict(main_module);  // borrowed
    // Ref releases the new result reference on return. Only null matters: it means an exception is
    // pending, which take_exception_text fetches and clears.
    Ref result(
        PyRun_String(source.c_str(), Py_file_input, globals, locals != nullptr ? locals : globals));
    if (!result) return take_exception_text().line();
    return std::nullopt;
}

void run_in_main_namespace_or_panic(const std::string& source, const std::string& what) {
    if (std::optional<std::string> error = run_in_main_namespace(source)) {
        panic(what + ": " + *error);
    }
}

}  // namespace quorvex::python
