#pragma once

/* The small part of the profiler that is written in C against the CPython 3.9 headers. These
 * are plain C functions; C++ callers include this header without pulling in Python.h. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interpreter's frame and code objects, as Python.h declares them. */
struct _frame;
struct PyCodeObject;

/* The calling thread's current interpreter frame (PyEval_GetFrame): borrowed, null when the
 * thread runs no Python code. The caller holds the interpreter lock. */
struct _frame* get_current_python_frame(void);

/* Reserves a new code-object extra slot (no release function) and returns its index. The caller
 * holds the interpreter lock. */
int64_t get_python_code_index(void);

/* The value stored in a code object's extra slot `index`, null when nothing is stored there or
 * the read fails for any reason (the interpreter's status is ignored). The caller holds the
 * interpreter lock. */
void* PyCode_GetExtraFast(struct PyCodeObject* code, int64_t index);

/* True exactly when (major, minor) is the Python version of the headers this file was compiled
 * against (the build refuses any but the supported one's: util/interpreter_functions.h). */
bool c_code_check_python_version(int major, int minor);

#ifdef __cplusplus
}
#endif
