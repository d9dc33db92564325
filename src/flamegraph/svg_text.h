#pragma once

#include <string>
#include <string_view>

namespace quorvex::flamegraph::render {

// Display columns of one code point: 2 for East Asian wide and fullwidth characters and for
// pictographs, 1 otherwise. Only used to estimate how much text fits.
unsigned code_point_columns(char32_t c);

// The label of a frame that is width_px wide: the whole name when it fits, else its first code
// points followed by "..", or nothing when fewer than three characters fit. char_px is the
// estimated advance of one column. Never splits a UTF-8 sequence.
std::string fit_text(std::string_view name, double width_px, double char_px);

// The same label as the first `length` bytes of the name, followed by ".." when `dots` is set.
struct FittedText {
    size_t length = 0;
    bool dots = false;
};
FittedText fit_text_length(std::string_view name, double width_px, double char_px);

}  // namespace quorvex::flamegraph::render
