#pragma once

// Gives up the interpreter lock for a stretch of code, when the calling thread holds it.
//
// Taking the lock back can end the thread: while the interpreter finalises, a thread that asks
// for the lock is ended by a forced unwind. The destructor that takes it back is therefore
// noexcept(false), so that such an unwind passes through instead of ending the process.

#include <Python.h>

namespace quorvex::jobs {

class [[nodiscard]] InterpreterLockReleased {
  public:
    // Releases the lock when the interpreter is running and this thread's own state holds it;
    // otherwise does nothing.
    InterpreterLockReleased();
    ~InterpreterLockReleased() noexcept(false);
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

    // Whether the lock was released (and is taken back at the end).
    bool released() const { return saved_ != nullptr; }

  private:
    PyThreadState* saved_ = nullptr;
};

}  // namespace quorvex::jobs
