#pragma once

// What every Python-visible function of the library shares: a panic (or any other C++ failure)
// inside it becomes a Python exception instead of unwinding into the interpreter, while a
// thread-ending forced unwind (pthread_exit, cancellation, the interpreter ending a daemon thread)
// passes through untouched, as it must.

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>

#include "util/panic.h"

namespace quorvex::python {

// Raises RuntimeError with the text when no Python exception is pending already.
inline void raise_runtime_error(const std::string& text) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, text.c_str());
}

// Runs `body` (which returns a new reference, or null with a Python exception set) and turns a
// C++ failure into a Python exception: a panic into RuntimeError carrying the panic's message,
// an allocation failure into MemoryError, anything else into RuntimeError. Returns null then.
template <class Body>
PyObject* guarded_call(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Panic& panic) {
        raise_runtime_error(panic.message());
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_runtime_error(error.what());
    } catch (...) {
        raise_runtime_error("internal error");
    }
    return nullptr;
}

// None, as a new reference.
inline PyObject* none() { Py_RETURN_NONE; }

}  // namespace quorvex::python
