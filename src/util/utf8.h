#pragma once

#include <cstddef>
#include <string_view>

namespace quorvex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length in bytes of the well-formed UTF-8 sequence at the front of `text` (in the same
// sense), with its code point in `out`; 0 when there is none there (or `text` is empty).
size_t decode_utf8(std::string_view text, char32_t& out);

}  // namespace quorvex
