/*
 * Escapes text for HTML and XML by scanning it in runs. Each run of printable ASCII that needs no
 * escaping is copied with one append. The byte that ends a run is decoded as one UTF-8 character
 * and written as an entity, a character reference or U+FFFD, or copied as it is. escape_markup
 * does the same into a fresh string.
 */
#include "util/html_escape.h"

#include <cstdint>

#include "util/utf8.h"

namespace quorvex::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_escaped_markup(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // Copy the run of plain ASCII in one go.
        size_t run = i;
        while (run < text.size()) {
            char c = text[run];
            // A byte at or above 0x80 starts a multi-byte sequence and a byte below 0x20 is a
            // control character, so both leave the fast copy and go to decoding.
            if (static_cast<uint8_t>(c) >= 0x80 || static_cast<uint8_t>(c) < 0x20 || c == '&' ||
                c == '<' || c == '>' || c == '"' || c == '\'') {
                break;
            }
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        char32_t cp = 0;
        size_t length = decode_utf8(text.substr(i), cp);
        // A length of zero means the bytes at i are not well-formed UTF-8: one U+FFFD is written
        // for that single byte, and the scan resumes at the next byte.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
                    out += kReplacement;
                } else {
                    out.append(text.data() + i, length);
                }
        }
        i += length;
    }
}

std::string escape_markup(std::string_view text) {
    std::string out;
    // The input's size is enough when nothing needs escaping; each entity makes the string grow
    // past it.
    out.reserve(text.size());
    append_escaped_markup(out, text);
    return out;
}

}  // namespace quorvex::util
