#include "python/linetable.h"

#include <Python.h>

#include "util/checked.h"

namespace quorvex::python {

Linetable Linetable::from(PyCodeObject* code) {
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

std::optional<int32_t> Linetable::get_line_number(int32_t index) const {
    // CPython 3.9's PyCode_Addr2Line over `co_lnotab`.
    int32_t line = function_line_number;
    int32_t address = 0;
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
        address = util::saturating_add(address, table[i]);
        if (address > index) break;
        line = util::saturating_add(line, static_cast<int8_t>(table[i + 1]));
    }
    return line;
}

Result<Linetable> Linetable::decode(wire::Reader& in) {
    Linetable linetable;
    linetable.table = QUORVEX_TRY(in.bytes());
    linetable.function_line_number = QUORVEX_TRY(in.i32());
    return linetable;
}

std::string debug_text(const Linetable& linetable) {
    return fmt::format("Linetable {{ table: [{}], function_line_number: {} }}",
                       fmt::join(linetable.table, ", "), linetable.function_line_number);
}

}  // namespace quorvex::python
