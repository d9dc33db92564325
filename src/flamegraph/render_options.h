#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace quorvex::flamegraph::render {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Where the root frame sits.
enum class Direction : uint8_t {
    Straight,  // root at the bottom, callees grow upwards
    Inverted,  // root at the top, callees grow downwards
};

// The default background: a vertical gradient from light grey to pale yellow.
struct GradientBackground {
    Rgb top{0xee, 0xee, 0xee};
    Rgb bottom{0xee, 0xee, 0xb0};
};
struct FlatBackground {
    Rgb color;
};
using Background = std::variant<GradientBackground, FlatBackground>;

// Extra attributes for every frame whose name equals a label. They are put on the <g> element
// that holds the frame's <rect> and <text>, so that a style rule such as
// ".waiting-frame rect { fill: ... }" reaches the rectangle.
struct FrameAttributes {
    std::string class_name;  // space-separated class names, added after the renderer's own
    std::string style;       // inline CSS of the frame's element
    friend bool operator==(const FrameAttributes&, const FrameAttributes&) = default;
};

// Label -> attributes. Ordered with transparent lookup so that frames (string views into the
// input) are looked up without copying.
using FrameAttributeMap = std::map<std::string, FrameAttributes, std::less<>>;

// Reads frame attributes from text of one line per label:
//   label<TAB>name=value[<TAB>name=value...]
// Names are "class" and "style"; a value may be wrapped in double quotes. Empty lines are
// skipped; a label given twice merges its classes and keeps the last style. Any other line is an
// error naming its (1-based) line number.
Result<FrameAttributeMap> parse_frame_attributes(std::string_view text);

// Every setting of the renderer. The defaults below are what a caller gets for anything it does
// not set.
struct Options {
    // Heading at the top, centred. Empty draws no heading (the space stays, for the buttons).
    std::string title = "Flame Graph";
    // Optional second heading line under the title.
    std::optional<std::string> subtitle;
    // Unit word shown after every count ("12 samples").
    std::string count_name = "samples";
    // Counts are multiplied by this before they are shown (2^-20 shows bytes as MiB). It does
    // not change widths. Must be finite and positive.
    double factor = 1.0;
    // CSS font family of all text; letters, digits, blanks, commas, dots, hyphens, underscores
    // and quotes only. Monospace by default because text is cut to frame widths from an
    // estimated character width, which is only reliable for a fixed-width font.
    std::string font_type = "monospace";
    double font_size = 12.0;
    // Average advance of one character as a fraction of the font size, used to decide how much
    // text fits a frame. 0.61 is slightly above the common fixed-width fonts (0.6-0.602), so text
    // errs on the short side. The script re-measures the real text after loading.
    double font_width = 0.61;
    // Height of one frame row in pixels (the rectangle is one pixel less, leaving a gap).
    uint32_t frame_height = 16;
    // Width of the whole picture in pixels.
    uint32_t image_width = 1200;
    // Frames narrower than this many pixels are left out, with everything above them.
    double min_width = 0.1;
    // At most this many frames are drawn. When more are at least min_width wide, the narrowest
    // are left out as well, as though the minimum width were higher: of equally wide frames the
    // deepest go first, and all frames of one width and depth go together, so that no row is
    // cut off part of the way and every frame drawn has its caller drawn. Every frame costs the
    // browser the same to lay out and search, and many distinct deep stacks (above all in a
    // reversed graph, where every caller's chain of a shared function is a row of narrow frames)
    // would otherwise make a picture of hundreds of thousands of frames too slow to open.
    size_t max_frames = 8000;
    Direction direction = Direction::Straight;
    // Draw every stack innermost frame first, so that all calls of one function merge.
    bool reverse_stack_order = false;
    // Colour frames by width (the wider, the redder) instead of by name.
    bool color_diffusion = false;
    // Indent the SVG, 4 spaces per level.
    bool pretty_xml = false;
    // Do not sort stacks by name: only adjacent lines with a common prefix are merged, in input
    // order.
    bool no_sort = false;
    // Flame chart: every input line is one time slot, and equal frames of adjacent slots merge.
    // Implies no_sort. The lines are expected newest first (the order in which timelines hand
    // them), so the LAST line is drawn at the left edge and the first at the right: time runs
    // left to right.
    bool flame_chart = false;
    Background background = GradientBackground{};
    FrameAttributeMap frame_attributes;
    // Word in front of the frame text in the details line.
    std::string name_type = "Function:";
    // Fill of frames that match a search.
    Rgb search_color{0xe6, 0x00, 0xe6};
};

}  // namespace quorvex::flamegraph::render
