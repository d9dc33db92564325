#pragma once

// The calling thread's Python call stack, as the allocation and mapping records charge it.

#include <optional>

#include "memory/callstack.h"

namespace quorvex::python {

// The calling thread's Python call stack from its shadow stack (the innermost frame's live
// index read through "/proc/self/mem"); nothing when the thread has no Python frame or the file
// cannot be opened.
std::optional<memory::Callstack> current_thread_python_callstack();

}  // namespace quorvex::python
