/*
 * Looks up line numbers in a CPython-style line table, decodes a table from the wire and renders
 * one as debug text.
 */
#include "memory/linetable.h"

#include "util/checked.h"

namespace quorvex::memory {

std::optional<int32_t> Linetable::get_line_number(int32_t index) const {
    // CPython 3.9's PyCode_Addr2Line over `co_lnotab`.
    int32_t line = function_line_number;
    int32_t address = 0;
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
        address = util::saturating_add(address, table[i]);
        if (address > index) break;
        // The line byte is signed, so 0xFF steps back one line.
        line = util::saturating_add(line, static_cast<int8_t>(table[i + 1]));
    }
    return line;
}

Result<Linetable> Linetable::decode(wire::Reader& in) {
    // Fields are read in the order encode writes them.
    Linetable linetable;
    linetable.table = QUORVEX_TRY(in.bytes());
    linetable.function_line_number = QUORVEX_TRY(in.i32());
    return linetable;
}

std::string debug_text(const Linetable& linetable) {
    return fmt::format("Linetable {{ table: [{}], function_line_number: {} }}",
                       fmt::join(linetable.table, ", "), linetable.function_line_number);
}

}  // namespace quorvex::memory
