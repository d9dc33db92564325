#include "util/interpreter_functions.h"

#include <dlfcn.h>

namespace quorvex {

namespace {

template <class Function>
Function look_up_function(const char* name) noexcept {
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

InterpreterFunctions InterpreterFunctions::look_up() noexcept {
    using Self = InterpreterFunctions;
    return {
        .is_initialized = look_up_function<decltype(Self::is_initialized)>("Py_IsInitialized"),
        .gil_check = look_up_function<decltype(Self::gil_check)>("PyGILState_Check"),
        .current_thread_state =
            look_up_function<decltype(Self::current_thread_state)>("_PyThreadState_UncheckedGet"),
        .this_thread_state =
            look_up_function<decltype(Self::this_thread_state)>("PyGILState_GetThisThreadState"),
        .save_thread = look_up_function<decltype(Self::save_thread)>("PyEval_SaveThread"),
        .restore_thread = look_up_function<decltype(Self::restore_thread)>("PyEval_RestoreThread"),
        .eval_frame_default =
            look_up_function<decltype(Self::eval_frame_default)>("_PyEval_EvalFrameDefault"),
    };
}

}  // namespace quorvex
