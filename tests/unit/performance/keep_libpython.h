#pragma once

// The test programs link the core library, then libpython "as needed", then the core library
// again. Members of the core library that the second pass pulls in (to satisfy the C++ runtime
// symbols of the test framework) may call the interpreter, but by then the linker has already
// dropped libpython if nothing before it called the interpreter. Referencing one interpreter
// function here keeps libpython in every program that includes this header.

#include <Python.h>

namespace quorvex::testing {
// `used` makes the compiler emit the pointer (and so the reference) although nothing reads it.
[[gnu::used]] static int (*const keep_libpython_linked)() = &Py_IsInitialized;
}  // namespace quorvex::testing
