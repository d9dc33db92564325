#pragma once

// Small RAII helpers for the CPython C API, shared by every file that calls into the
// interpreter.

#include <Python.h>

#include <optional>
#include <string>

namespace quorvex::python {

// Owns one reference to a Python object (or none).
class Ref {
  public:
    explicit Ref(PyObject* object = nullptr) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_;
};

// Holds the interpreter lock for its lifetime, from any thread, whether or not the interpreter
// has seen the thread before. The interpreter must be initialised.
class InterpreterLock {
  public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

  private:
    PyGILState_STATE state_;
};

// The pending Python exception, taken and cleared: the name of its type (as `__name__` gives it)
// and the text of its str(), "<unprintable>" when that fails.
struct ExceptionText {
    std::string type_name;
    std::string message;

    // "<type name>: <message>".
    std::string line() const { return type_name + ": " + message; }
};
ExceptionText take_exception_text();

// str() of the object as UTF-8, or nothing (with the Python error cleared) when that fails.
std::optional<std::string> str_of(PyObject* object);

}  // namespace quorvex::python
