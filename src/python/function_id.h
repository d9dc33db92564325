#pragma once

// Function identifiers of Python code objects, and the code-object extra slot that caches them.
//
// A code object's `FunctionId` is a keyed 64-bit hash of (file name, function name, first line)
// under fixed seeds, so every process of a job computes the same value for the same function. It
// is computed on the code object's first frame, registered once with the state thread (with the
// names and the line table), and cached in the code object's extra slot as id + 1, so that 0
// (null) means "nothing stored yet".

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "allocator/thread_state.h"
#include "memory/callstack.h"
#include "python/linetable.h"

struct _frame;

namespace quorvex::python {

using allocator::NoTracking;
using memory::FunctionId;

// The index of the code-object extra slot reserved for function identifiers; -1 until the frame
// hook is installed, which reserves a slot at every initialisation (also in a forked child).
// Written and read with the interpreter lock held; atomic only so that no access is a data race
// in the formal sense.
extern constinit std::atomic<int64_t> PYCODE_INDEX;

// The fixed-seed hash of a function: the same in every process and every run.
FunctionId function_id_of(std::string_view filename, std::string_view function,
                          int32_t first_line) noexcept;

// The identifier of the frame's code object, computing, registering and storing it on the code
// object's first sight. The common path is one extra-slot read: no allocation, lock or system
// call. Any failure on the first-sight path (a panic, a failed allocation) marks profiling broken
// and gives FunctionId::UNKNOWN, and the slot stays empty. Only the forced unwind that ends the
// thread leaves it (so it is not noexcept). The interpreter lock is held.
FunctionId prepare_frame_for_tracing(struct _frame* frame);

// The identifier stored in the code object's slot, if any. The interpreter lock is held.
std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) noexcept;

// Computes the code object's identifier, registers it with the state thread and stores it in the
// slot. Panics when the interpreter refuses the store. The interpreter lock is held; the
// thread's pending Python exception, if any, is left as it was.
FunctionId set_code_object_function_id(const NoTracking& proof, PyCodeObject* code);

// Computes the identifier and sends it, with the names and the line table, to the state thread
// (on every call: the code-object slot is what makes it once per code object). Also used for
// the pseudo functions of native threads.
FunctionId calculate_and_register_function_id(const NoTracking& proof, std::string filename,
                                              std::string function, int32_t first_line,
                                              Linetable linetable);

}  // namespace quorvex::python
