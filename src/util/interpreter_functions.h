#pragma once

// The interpreter's functions that the library calls from code that also runs in processes
// without an interpreter. They are looked up at run time, by name, here only: the library is
// preloaded into every program of a process tree, and a direct reference would leave an
// undefined symbol for the loader (fatal with immediate binding) in a program without one.

#include <Python.h>

#include <optional>
#include <string_view>

namespace quorvex {

// The one interpreter this library profiles: CPython 3.9. Anywhere else (another version, a
// program without an interpreter) it stays inert: it starts nothing, creates nothing, and every
// interposed function behaves as the C library's own.
inline constexpr int SUPPORTED_PYTHON_MAJOR = 3;
inline constexpr int SUPPORTED_PYTHON_MINOR = 9;
// The whole library, its C part included, is built against that interpreter's headers.
static_assert(PY_MAJOR_VERSION == SUPPORTED_PYTHON_MAJOR &&
                  PY_MINOR_VERSION == SUPPORTED_PYTHON_MINOR,
              "the profiler must be built against the CPython 3.9 headers");

struct PythonVersion {
    int major = 0;
    int minor = 0;
    bool operator==(const PythonVersion&) const = default;
};

// The major and minor version at the start of a version text as Py_GetVersion gives it
// ("3.9.18 (main, ...) [GCC ...]"); nothing when the text does not start with two numbers.
std::optional<PythonVersion> parse_python_version(std::string_view text) noexcept;

// Whether a version text as Py_GetVersion gives it is the supported interpreter's; false for
// null (no interpreter). The one place that decides it.
bool is_supported_python_version(const char* version) noexcept;

// The running interpreter's version text (Py_GetVersion's), or null when the process had no
// interpreter when this library was loaded. The library reaches the interpreter through weak
// references that the loader resolved then, so an interpreter loaded later is out of its reach.
const char* running_python_version() noexcept;

// Whether this process runs the interpreter this library is built for. Decided on the first
// call and kept (the interpreter of a process never changes); afterwards one atomic load. Makes
// no allocation, takes no lock and leaves errno as it was.
bool runs_supported_interpreter() noexcept;

struct InterpreterFunctions {
    decltype(&Py_IsInitialized) is_initialized;
    decltype(&PyGILState_Check) gil_check;
    decltype(&_PyThreadState_UncheckedGet) current_thread_state;
    decltype(&PyGILState_GetThisThreadState) this_thread_state;
    decltype(&PyEval_SaveThread) save_thread;
    decltype(&PyEval_RestoreThread) restore_thread;
    // The interpreter's own frame evaluator.
    _PyFrameEvalFunction eval_frame_default;

    // Looks every function up in the process's global scope now; a missing one is null (there is
    // no interpreter, or not yet one). Not cached: an interpreter may be loaded later.
    static InterpreterFunctions look_up() noexcept;

    // Whether the functions that give up and take back the interpreter lock were all found.
    bool can_release_lock() const noexcept {
        return is_initialized != nullptr && gil_check != nullptr &&
               current_thread_state != nullptr && this_thread_state != nullptr &&
               save_thread != nullptr && restore_thread != nullptr;
    }
};

}  // namespace quorvex
