#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// What a UTF-8 lead byte announces: the length in bytes of the sequence it starts and the value
// bits it carries itself; length 0 for a byte that cannot start a sequence (a continuation byte,
// or 0xF8 and above).
struct Utf8Lead {
    size_t length;
    char32_t bits;
};
constexpr Utf8Lead utf8_lead(uint8_t byte) noexcept {
    if (byte < 0x80) return {1, byte};
    if ((byte & 0xE0) == 0xC0) return {2, char32_t{byte} & 0x1F};
    if ((byte & 0xF0) == 0xE0) return {3, char32_t{byte} & 0x0F};
    if ((byte & 0xF8) == 0xF0) return {4, char32_t{byte} & 0x07};
    return {0, 0};
}

// The length in bytes of the well-formed UTF-8 sequence at the front of `text` (in the same
// sense), with its code point in `out`; 0 when there is none there (or `text` is empty).
size_t decode_utf8(std::string_view text, char32_t& out);

// The bytes as UTF-8, each maximal ill-formed subsequence (the longest start of a well-formed
// sequence, or else one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for a message: its bytes as `utf8_lossy` shows them (a path is bytes, and need
// not be UTF-8), with control characters escaped ("\n", "\t", "\r", "\x1b"), so that a path
// never splits or garbles the line that shows it.
std::string shown_path(const std::filesystem::path& path);

}  // namespace quorvex
