#include "jobs/interpreter_lock_released.h"

namespace quorvex::jobs {

InterpreterLockReleased::InterpreterLockReleased() {
    if (Py_IsInitialized() == 0 || PyGILState_Check() == 0) return;
    // PyGILState_Check answers yes when its check is switched off: make sure that this thread's
    // own state holds the lock before giving it up.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    if (current == nullptr || current != PyGILState_GetThisThreadState()) return;
    saved_ = PyEval_SaveThread();
}

InterpreterLockReleased::~InterpreterLockReleased() noexcept(false) {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
}

}  // namespace quorvex::jobs
