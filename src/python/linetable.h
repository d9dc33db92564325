#pragma once

// A function's line-number table read from its code object.

#include "memory/linetable.h"

// The interpreter's code object; declared here so that this header does not pull in Python.h.
struct PyCodeObject;
typedef struct PyCodeObject PyCodeObject;

namespace quorvex::python {

using memory::Linetable;

// Copies `co_lnotab` and `co_firstlineno` of a code object. The caller holds the interpreter
// lock. A code object whose table is not a bytes object gives an empty table.
Linetable linetable_of(PyCodeObject* code);

}  // namespace quorvex::python
