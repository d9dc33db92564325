#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace quorvex::testing {

// Starts the embedded CPython 3.9 interpreter once per test program and leaves the interpreter
// lock released, so that any thread can take it with PythonLock.
void ensure_python();

// Holds the interpreter lock for its lifetime (PyGILState_Ensure / PyGILState_Release).
class PythonLock {
  public:
    PythonLock() : state_(PyGILState_Ensure()) {}
    ~PythonLock() { PyGILState_Release(state_); }
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;

  private:
    PyGILState_STATE state_;
};

// Runs Python source in __main__'s namespace with the interpreter lock taken; returns false and
// prints the traceback when it raised.
bool run_python(const std::string& source);

// Evaluates an expression in __main__'s namespace; returns a new reference or null (error printed).
PyObject* eval_python(const std::string& expression);

// An expression's value as an integer: -1 (eval_long) or 0 (eval_u64) when it raised.
long eval_long(const std::string& expression);
uint64_t eval_u64(const std::string& expression);

}  // namespace quorvex::testing
