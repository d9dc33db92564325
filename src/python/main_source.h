#pragma once

// Running a short Python source text in the interpreter's `__main__` namespace, which is how the
// profiler calls into the outside Python package. The caller holds the interpreter lock.

#include <Python.h>

#include <optional>
#include <string>

namespace quorvex::python {

// Runs `source` as statements with the dictionary of `__main__` as globals and `locals` as
// locals (the same dictionary when null). On a Python exception, takes it and returns its line
// ("<type name>: <message>"); nothing on success.
std::optional<std::string> run_in_main_namespace(const std::string& source,
                                                 PyObject* locals = nullptr);

// Runs `source` as above and panics with "<what>: <exception line>" when it raises.
void run_in_main_namespace_or_panic(const std::string& source, const std::string& what);

}  // namespace quorvex::python
