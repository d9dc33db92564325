/*
 * Reads the calling thread's Python call stack from its shadow stack. It returns nothing without a
 * Python frame, or when the process memory reader cannot be opened.
 */
#include "python/current_callstack.h"

#include "linux/process_memory.h"
#include "python/eval_hook.h"

namespace quorvex::python {

std::optional<memory::Callstack> current_thread_python_callstack() {
    const ThreadStack* stack = existing_thread_stack();
    if (stack == nullptr || stack->depth() == 0) return std::nullopt;
    Result<MemoryReader> reader = MemoryReader::open();
    if (!reader) return std::nullopt;
    return stack->get_callstack(*reader);
}

}  // namespace quorvex::python
