#pragma once

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvex::python {

// Why the library refuses to start on the interpreter whose version text is `version` (as
// Py_GetVersion gives it; null for a process without an interpreter), naming the interpreter it
// found and the one it needs; nothing when that is the one it is built for.
std::optional<std::string> interpreter_refusal(const char* version);

// The running interpreter checked, before anything with side effects: an error carrying
// interpreter_refusal's text on any interpreter other than the one the library is built for.
Status check_running_interpreter();

// For a module initialiser: when the running interpreter is not the supported one, sets a
// RuntimeError with interpreter_refusal's text (where the interpreter offers a way to) and
// answers true; the module must then not be built.
bool refuse_module_on_unsupported_interpreter() noexcept;

// The running interpreter's full version text, as Py_GetVersion gives it
// ("3.9.18 (main, ...) [GCC ...]"). Read once, on first use, with the interpreter lock held when
// the interpreter runs; process-wide and never rebuilt, so a forked child keeps its parent's.
// Start-up forces it; the report page shows it.
const std::string& python_version();

}  // namespace quorvex::python
