#include "util/utf8.h"

#include <fmt/format.h>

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

namespace {

// How many bytes at the front of `text` (not empty, and not a well-formed sequence) could start
// a well-formed sequence: at least 1, the lead byte alone when it cannot start one.
size_t ill_formed_prefix_length(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    size_t fitting = 1;
    while (fitting < length && fitting < text.size()) {
        const uint8_t next = byte(fitting);
        const bool fits = fitting == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
        if (!fits) break;
        ++fitting;
    }
    return fitting;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t code_point;
        const std::string_view rest = bytes.substr(i);
        if (const size_t length = decode_utf8(rest, code_point); length != 0) {
            out.append(rest.substr(0, length));
            i += length;
        } else {
            out.append(replacement);
            i += ill_formed_prefix_length(rest);
        }
    }
    return out;
}

std::string shown_path(const std::filesystem::path& path) {
    const std::string text = utf8_lossy(path.native());
    std::string shown;
    shown.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        size_t length = decode_utf8(std::string_view(text).substr(at), code);
        // The text is well-formed: every sequence decodes (a byte alone otherwise).
        if (length == 0) {
            length = 1;
            code = static_cast<uint8_t>(text[at]);
        }
        const bool control = code < 0x20 || (code >= 0x7f && code < 0xa0);
        if (!control) {
            shown.append(text, at, length);
        } else if (code == '\n') {
            shown += "\\n";
        } else if (code == '\t') {
            shown += "\\t";
        } else if (code == '\r') {
            shown += "\\r";
        } else {
            shown += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        }
        at += length;
    }
    return shown;
}

}  // namespace quorvex
