#include "flamegraph/flamegraph_svg.h"

#include <cstring>
#include <utility>

#include "flamegraph/render.h"
#include "util/utf8.h"

namespace quorvex::flamegraph {

namespace {

constexpr std::string_view kFullwidthSemicolon = "\xEF\xBC\x9B";  // U+FF1B
constexpr std::string_view kEncodedSpace = "\xE1\x8B\xA4";        // U+12E4
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";            // U+00A0
constexpr std::string_view kBrailleBlank = "\xE2\xA0\x80";        // U+2800

// Undoes the source-line encoding of `text` into `out` and returns the end of what was written.
// When `placeholders` is given, every placeholder is copied as it is and its place in the output
// noted. One pass does what replacing each encoded character in turn over the whole text does:
// in valid UTF-8 no replacement can make or break a match of another (all are whole characters,
// the placeholder is ASCII). Nothing written is longer than what it replaces, so `out` may be
// text.data().
char* decode_into(std::string_view text, std::vector<size_t>* placeholders, char* out) {
    char* const start = out;
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in < end) {
        // Copy the run that holds none of the first bytes of what is replaced.
        const char* run = in;
        while (run < end) {
            const unsigned char c = static_cast<unsigned char>(*run);
            if (c == 0xEF || c == 0xE1 || c == 0xE2 || (c == '_' && placeholders)) break;
            ++run;
        }
        if (run != in) {
            if (out != in) std::memmove(out, in, static_cast<size_t>(run - in));
            out += run - in;
            in = run;
        }
        if (in == end) break;
        const std::string_view rest(in, static_cast<size_t>(end - in));
        if (placeholders && rest.starts_with(kSubtitlePlaceholder)) {
            placeholders->push_back(static_cast<size_t>(out - start));
            if (out != in) std::memmove(out, in, kSubtitlePlaceholder.size());
            out += kSubtitlePlaceholder.size();
            in += kSubtitlePlaceholder.size();
        } else if (rest.starts_with(kFullwidthSemicolon)) {
            *out++ = ';';
            in += kFullwidthSemicolon.size();
        } else if (rest.starts_with(kEncodedSpace)) {
            std::memcpy(out, kNoBreakSpace.data(), kNoBreakSpace.size());
            out += kNoBreakSpace.size();
            in += kEncodedSpace.size();
        } else if (rest.starts_with(kBrailleBlank)) {
            in += kBrailleBlank.size();
        } else {
            *out++ = *in++;
        }
    }
    return out;
}

// Puts `subtitle` in place of the placeholders at `at` (offsets in the first `used` bytes of
// `text`, in increasing order), moving what lies between them once.
void insert_subtitle(std::string& text, size_t used, const std::vector<size_t>& at,
                     std::string_view subtitle) {
    const size_t width = kSubtitlePlaceholder.size();
    if (subtitle.size() <= width) {
        size_t write = at.front();
        for (size_t k = 0; k < at.size(); ++k) {
            std::memcpy(text.data() + write, subtitle.data(), subtitle.size());
            write += subtitle.size();
            const size_t from = at[k] + width;
            const size_t to = k + 1 < at.size() ? at[k + 1] : used;
            std::memmove(text.data() + write, text.data() + from, to - from);
            write += to - from;
        }
        text.resize(write);
        return;
    }
    // Growing: from the back, so that nothing is overwritten before it has moved.
    const size_t growth = subtitle.size() - width;
    text.resize(used + at.size() * growth);
    size_t end = used;
    for (size_t k = at.size(); k-- > 0;) {
        const size_t from = at[k] + width;
        std::memmove(text.data() + from + (k + 1) * growth, text.data() + from, end - from);
        std::memcpy(text.data() + at[k] + k * growth, subtitle.data(), subtitle.size());
        end = at[k];
    }
}

// The replacements one after the other, each over the whole text: for a subtitle that is not
// valid UTF-8, whose bytes could form an encoded character with the text around it.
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

}  // namespace

Result<std::string> post_process(std::string svg, std::optional<std::string_view> subtitle) {
    if (!is_valid_utf8(svg)) return make_error("invalid utf-8 sequence in rendered flamegraph");
    if (subtitle && !is_valid_utf8(*subtitle)) {
        replace_all(svg, kSubtitlePlaceholder, *subtitle);
        replace_all(svg, kFullwidthSemicolon, ";");
        replace_all(svg, kEncodedSpace, kNoBreakSpace);
        replace_all(svg, kBrailleBlank, "");
        return svg;
    }
    // In place, without a second copy of a large picture: the text is decoded with the
    // placeholders kept, then the subtitle, decoded as the text around it would be, replaces
    // them (the placeholders were found in the text as rendered, as replacing them first does).
    std::vector<size_t> placeholders;
    const size_t used = static_cast<size_t>(
        decode_into(svg, subtitle ? &placeholders : nullptr, svg.data()) - svg.data());
    if (placeholders.empty()) {
        svg.resize(used);
        return svg;
    }
    std::string decoded_subtitle(*subtitle);
    decoded_subtitle.resize(static_cast<size_t>(
        decode_into(decoded_subtitle, nullptr, decoded_subtitle.data()) - decoded_subtitle.data()));
    insert_subtitle(svg, used, placeholders, decoded_subtitle);
    return svg;
}

Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines,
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

Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed,
                                   std::string_view title) {
    return get_flamegraph_with_options(lines, true, memory_flamegraph_options(reversed, title),
                                       std::nullopt);
}

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
    if (lines.empty()) lines.emplace_back(kNoMemoryDataLine);
    return lines;
}

}  // namespace quorvex::flamegraph
