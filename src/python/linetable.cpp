#include "python/linetable.h"

#include <Python.h>

namespace quorvex::python {

Linetable linetable_of(PyCodeObject* code) {
    Linetable linetable;
    linetable.function_line_number = code->co_firstlineno;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (code->co_lnotab != nullptr && PyBytes_AsStringAndSize(code->co_lnotab, &data, &size) == 0) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        linetable.table.assign(bytes, bytes + size);
    } else {
        // Not a bytes object: keep the empty table (every index gives the first line).
        PyErr_Clear();
    }
    return linetable;
}

}  // namespace quorvex::python
