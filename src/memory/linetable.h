#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/wire.h"

namespace quorvex::memory {

// A function's line-number table as CPython 3.9 stores it (`co_lnotab`: pairs of an unsigned
// bytecode-offset increment and a signed line increment) with the function's first line. Turns
// the bytecode indexes that the shadow stacks record into line numbers at report time.
struct Linetable {
    std::vector<uint8_t> table;
    int32_t function_line_number = 0;

    Linetable() = default;
    Linetable(std::vector<uint8_t> table_, int32_t function_line_number_)
        : table(std::move(table_)), function_line_number(function_line_number_) {}

    // The line of bytecode index `index` by CPython 3.9's rule; a final odd byte is ignored.
    // Arithmetic saturates, so a line is always found; the optional is kept for callers that
    // treat a missing line as line 0.
    std::optional<int32_t> get_line_number(int32_t index) const;

    friend bool operator==(const Linetable&, const Linetable&) = default;

    void encode(wire::Writer& out) const {
        out.bytes(table);
        out.i32(function_line_number);
    }
    static Result<Linetable> decode(wire::Reader& in);
};

// "Linetable { table: [6, 1], function_line_number: 10 }".
std::string debug_text(const Linetable& linetable);

}  // namespace quorvex::memory

template <>
struct fmt::formatter<quorvex::memory::Linetable> : fmt::formatter<std::string> {
    auto format(const quorvex::memory::Linetable& v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
