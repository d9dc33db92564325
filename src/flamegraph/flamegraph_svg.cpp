#include "flamegraph/flamegraph_svg.h"

#include <utility>

#include "flamegraph/render.h"
#include "util/utf8.h"

namespace quorvex::flamegraph {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty() || text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t position = 0;
    while (true) {
        size_t found = text.find(from, position);
        if (found == std::string::npos) break;
        out.append(text, position, found - position);
        out += to;
        position = found + from.size();
    }
    out.append(text, position, std::string::npos);
    text = std::move(out);
}

constexpr std::string_view kFullwidthSemicolon = "\xEF\xBC\x9B";  // U+FF1B
constexpr std::string_view kEncodedSpace = "\xE1\x8B\xA4";        // U+12E4
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";            // U+00A0
constexpr std::string_view kBrailleBlank = "\xE2\xA0\x80";        // U+2800

}  // namespace

Result<std::string> post_process(std::string svg, std::optional<std::string_view> subtitle) {
    if (!is_valid_utf8(svg)) return make_error("invalid utf-8 sequence in rendered flamegraph");
    if (subtitle) replace_all(svg, kSubtitlePlaceholder, *subtitle);
    replace_all(svg, kFullwidthSemicolon, ";");
    replace_all(svg, kEncodedSpace, kNoBreakSpace);
    replace_all(svg, kBrailleBlank, "");
    return svg;
}

Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines,
                                                bool to_be_post_processed, render::Options options,
                                                std::optional<std::string_view> subtitle) {
    auto svg = render::render(lines, options);
    if (!svg) return std::unexpected(Error(svg.error().chain()));
    if (!to_be_post_processed) return svg;
    return post_process(std::move(*svg), subtitle);
}

render::Options memory_flamegraph_options(bool reversed, std::string_view title) {
    render::Options options;
    options.title = std::string(title);
    if (reversed) options.title += ", Reversed";
    options.count_name = "MiB";
    options.factor = 1.0 / (1024.0 * 1024.0);
    options.font_size = 16;
    options.font_type = "monospace";
    options.frame_height = 22;
    options.reverse_stack_order = reversed;
    options.direction = render::Direction::Inverted;
    options.min_width = 0.2;
    options.pretty_xml = true;
    options.color_diffusion = true;
    options.subtitle = "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";
    return options;
}

Result<std::string> get_flamegraph(std::vector<std::string> lines, bool reversed,
                                   std::string_view title) {
    return get_flamegraph_with_options(std::move(lines), true,
                                       memory_flamegraph_options(reversed, title), std::nullopt);
}

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
    if (lines.empty()) lines.emplace_back(kNoMemoryDataLine);
    return lines;
}

}  // namespace quorvex::flamegraph
