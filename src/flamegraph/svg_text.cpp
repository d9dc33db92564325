/*
 * Cuts a frame's name to the label that fits its pixel width, measured in display columns.
 * fit_text_length decodes the name one UTF-8 code point at a time, weighs each with
 * code_point_columns, and returns a byte length and whether ".." follows; fit_text builds that
 * string.
 */
#include "flamegraph/svg_text.h"

#include <cmath>
#include <cstdint>

#include "util/utf8.h"

namespace quorvex::flamegraph::render {

unsigned code_point_columns(char32_t c) {
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
        (c >= 0x20000 && c <= 0x3FFFD)) {
        return 2;
    }
    return 1;
}

FittedText fit_text_length(std::string_view name, double width_px, double char_px) {
    // Three pixels of room on each side of the label.
    double room = width_px - 6.0;
    if (!(room > 0) || !(char_px > 0)) return {};
    double fit = std::floor(room / char_px);
    if (fit < 3) return {};
    // Clamped so the cast stays in range; fit is at least 3 here, so columns_fit - 2 cannot wrap.
    size_t columns_fit = fit > 1e9 ? size_t{1000000000} : static_cast<size_t>(fit);

    // Walk the name, remembering where the text would be cut so that "..", two columns, still fits.
    size_t columns = 0;
    size_t cut = 0;
    size_t i = 0;
    while (i < name.size()) {
        char32_t cp = 0;
        size_t length = decode_utf8(name.substr(i), cp);
        // A byte that does not decode counts as one column and is stepped over alone.
        unsigned width = length == 0 ? 1 : code_point_columns(cp);
        if (length == 0) length = 1;
        // Example: 60 px at 6 px per column leaves 9 columns; a 12-letter ASCII name ends with cut
        // at 7, returning 7 bytes plus "..".
        if (columns + width <= columns_fit - 2) cut = i + length;
        columns += width;
        if (columns > columns_fit) return {cut, true};
        i += length;
    }
    return {name.size(), false};
}

std::string fit_text(std::string_view name, double width_px, double char_px) {
    const FittedText fitted = fit_text_length(name, width_px, char_px);
    std::string label(name.substr(0, fitted.length));
    if (fitted.dots) label += "..";
    return label;
}

}  // namespace quorvex::flamegraph::render
