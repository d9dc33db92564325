#pragma once

// The interpreter's functions that the library calls from code that also runs in processes
// without an interpreter. They are looked up at run time, by name, here only: the library is
// preloaded into every program of a process tree, and a direct reference would leave an
// undefined symbol for the loader (fatal with immediate binding) in a program without one.

#include <Python.h>

namespace quorvex {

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
