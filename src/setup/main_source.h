#pragma once

// Running a short Python source text in the interpreter's `__main__` namespace: how the
// profiler calls into the outside Python package (registering its exit and fork hooks).

#include <optional>
#include <string>

namespace quorvex::setup {

// Runs `source` as statements with the dictionary of the module `__main__` as both globals and
// locals. The caller holds the interpreter lock. On a Python exception, clears it and returns its
// text ("<type name>: <message>"); nothing on success.
std::optional<std::string> run_in_main_namespace(const std::string& source);

// Runs `source` as above and panics with "<what>: <exception text>" when it raises.
void run_in_main_namespace_or_panic(const std::string& source, const std::string& what);

}  // namespace quorvex::setup
