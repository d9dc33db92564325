/* The profiler's direct uses of the CPython 3.9 C API that are simplest to state in C. Only
 * interpreter functions are called here (they are bound lazily); no interpreter data symbol is
 * referenced, because the library is also preloaded into programs that have no interpreter. */

#define PY_SSIZE_T_CLEAN
#include "python/native.h"

#include <Python.h>

struct _frame* get_current_python_frame(void) {
    return PyEval_GetFrame();
}

int64_t get_python_code_index(void) { return (int64_t)_PyEval_RequestCodeExtraIndex(NULL); }

void* PyCode_GetExtraFast(struct PyCodeObject* code, int64_t index) {
    void* extra = NULL;
    /* The interpreter checks the index only against the upper end of the slot array. */
    if (index < 0) return NULL;
    /* The status is ignored: on failure `extra` stays null. _PyCode_GetExtra never sets an
     * exception for a valid code object and a reserved index. */
    (void)_PyCode_GetExtra((PyObject*)code, (Py_ssize_t)index, &extra);
    return extra;
}

bool c_code_check_python_version(int major, int minor) {
    return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}
