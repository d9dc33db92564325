#pragma once

#include <string>

namespace quorvex::python {

// The running interpreter's full version text, as Py_GetVersion gives it
// ("3.9.18 (main, ...) [GCC ...]"). Read once, on first use, with the interpreter lock held when
// the interpreter runs; process-wide and never rebuilt, so a forked child keeps its parent's.
// Start-up forces it; the report page shows it.
const std::string& python_version();

}  // namespace quorvex::python
