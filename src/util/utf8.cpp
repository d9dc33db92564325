#include "util/utf8.h"

#include <cstdint>

namespace quorvex {

size_t decode_utf8(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t c = byte(0);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    size_t length;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return length;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // ASCII, nearly all of what is checked, without the call.
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t code_point;
        const size_t length = decode_utf8(bytes.substr(i), code_point);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace quorvex
