/*
 * Holds Reader's variable decoders and the error texts. Each decoder reads through the inline
 * fixed-width getters, which move `position_` only when enough input is left. A decoder returns an
 * error instead of a value when the input runs short or a value is out of range.
 */
#include "util/wire.h"

#include "util/utf8.h"

namespace quorvex::wire {

std::unexpected<Error> Reader::eof() {
    return make_error(ErrorKind::UnexpectedEof, "io error: unexpected end of file");
}

Result<bool> Reader::boolean() {
    uint8_t v = QUORVEX_TRY(u8());
    // Only 0 and 1 are booleans, so a byte of 2 is an error, not true.
    if (v > 1) return std::unexpected(Error(fmt::format("invalid boolean value {}", v)));
    return v == 1;
}

Result<uint32_t> Reader::variant(uint32_t count) {
    uint32_t index = QUORVEX_TRY(u32());
    // With `count` 3, indices 0 to 2 pass and 3 is refused.
    if (index >= count) {
        return std::unexpected(
            invalid_value(index, fmt::format("variant index 0 <= i < {}", count)));
    }
    return index;
}

Result<std::vector<uint8_t>> Reader::bytes() {
    uint64_t n = QUORVEX_TRY(length());
    // The count is checked against what is left before the vector is built, so a huge count gives
    // UnexpectedEof and allocates nothing.
    if (n > remaining()) return eof();
    std::vector<uint8_t> out(input_.begin() + position_, input_.begin() + position_ + n);
    position_ += n;
    return out;
}

Result<std::string> Reader::string() {
    uint64_t n = QUORVEX_TRY(length());
    if (n > remaining()) return eof();
    std::string out(reinterpret_cast<const char*>(input_.data()) + position_, n);
    if (!is_valid_utf8(out)) {
        return std::unexpected(Error("invalid utf-8 sequence in string"));
    }
    // The position moves past the text only once it is valid UTF-8; on failure the reader stays
    // just after the length.
    position_ += n;
    return out;
}

Error invalid_value(uint64_t value, std::string_view expected) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

Error invalid_length(uint64_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

}  // namespace quorvex::wire
