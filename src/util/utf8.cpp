#include "util/utf8.h"

#include <cstdint>

namespace quorvex {

size_t decode_utf8(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const auto [length, bits] = utf8_lead(byte(0));
    if (length == 0 || text.size() < length) return 0;
    char32_t cp = bits;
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
