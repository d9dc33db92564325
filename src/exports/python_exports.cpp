// The exported test functions of the frame hook and the call-stack capture. Nothing in the
// library calls them; tests call them from Python code (through ctypes) to compare what the
// profiler sees with what the interpreter knows.
//
// They are called with or without the interpreter lock (ctypes' CDLL releases it around a call,
// PyDLL keeps it), so each takes it itself where it reads interpreter state. No exception leaves
// them, but the forced unwind that ends the calling thread when it takes the interpreter lock
// while the interpreter finalises passes through (so none of them is noexcept).
//
// A failed check in quorvex_assert_frame_correct is a panic (it marks profiling broken and the
// panic hook prints it); because the function's purpose is to make such a failure visible to the
// test, it then writes one more line to standard error and aborts the process.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <frameobject.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "allocator/thread_state.h"
#include "linux/process_memory.h"
#include "python/eval_hook.h"
#include "python/function_id.h"
#include "python/linetable.h"
#include "python/native.h"
#include "python/objects.h"
#include "recording/recording.h"
#include "util/panic.h"

#define QUORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using quorvex::python::InterpreterLock;

using quorvex::allocator::NoTracking;
using quorvex::allocator::prevent_tracking;
using quorvex::memory::FunctionId;

std::string text_of(const std::optional<FunctionId>& id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

std::string text_of(const std::optional<int32_t>& line) {
    return line ? fmt::format("Some({})", *line) : std::string("None");
}

template <class T>
void assert_equal(const T& left, const T& right) {
    if (!(left == right)) {
        quorvex::panicf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`",
                        text_of(left), text_of(right));
    }
}

void check_frame_correct() {
    using namespace quorvex::python;
    NoTracking no_tracking = prevent_tracking();
    QUORVEX_ASSERT(Py_IsInitialized() != 0, "the interpreter is not running");
    InterpreterLock lock;
    PyFrameObject* frame = get_current_python_frame();
    QUORVEX_ASSERT(frame != nullptr, "there is no current Python frame");

    // The shadow stack's innermost function is the interpreter's current one.
    const ThreadStack* stack = existing_thread_stack();
    QUORVEX_ASSERT(stack != nullptr, "the thread has no shadow stack");
    const std::optional<FunctionId> shadow_function = stack->current_function_id();
    assert_equal(shadow_function, get_code_object_function_id(frame->f_code));

    // Its live bytecode index gives the interpreter's current line.
    auto reader = MemoryReader::open();
    if (!reader) quorvex::panic(reader.error().chain());
    const int32_t index = stack->get_current_bytecode_index(*reader);
    const std::optional<int32_t> line =
        quorvex::python::linetable_of(frame->f_code).get_line_number(index);
    QUORVEX_ASSERT(line.has_value(), "no line for the shadow stack's bytecode index");
    assert_equal(line, std::optional<int32_t>(PyFrame_GetLineNumber(PyEval_GetFrame())));
}

}  // namespace

// The line of the interpreter's current frame by its line table, or -1 when the thread runs no
// Python code (or anything fails).
QUORVEX_EXPORT int32_t quorvex_get_current_line_number() {
    try {
        if (Py_IsInitialized() == 0) return -1;
        NoTracking no_tracking = prevent_tracking();
        InterpreterLock lock;
        PyFrameObject* frame = get_current_python_frame();
        if (frame == nullptr) return -1;
        return quorvex::python::linetable_of(frame->f_code)
            .get_line_number(frame->f_lasti)
            .value_or(-1);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return -1;
    }
}

// Checks the calling thread's shadow stack against the interpreter; aborts the process when
// they disagree (see above).
QUORVEX_EXPORT void quorvex_assert_frame_correct() {
    try {
        check_frame_correct();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvex_assert_frame_correct failed: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fputs("quorvex_assert_frame_correct failed\n", stderr);
        std::abort();
    }
}

// The calling thread's call-stack fingerprint, hash1 XOR hash2; registers the stack with the
// state thread if this process has not seen it yet. 0 when the capture panicked (the panic
// hook has reported it).
QUORVEX_EXPORT uint64_t quorvex_get_callstack_fingerprint() {
    try {
        NoTracking no_tracking = prevent_tracking();
        const quorvex::memory::CallstackFingerprint fingerprint =
            quorvex::recording::register_current_callstack(*quorvex::tracker::UPDATE_STATE,
                                                           no_tracking);
        return fingerprint.hash1 ^ fingerprint.hash2;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return 0;
    }
}
