#include "flamegraph/render.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "flamegraph/layout.h"
#include "flamegraph/render_script.h"
#include "flamegraph/svg_text.h"
#include "util/html_escape.h"
#include "util/log.h"

namespace quorvex::flamegraph::render {

namespace {

constexpr double kXPad = 10.0;

Status check_options(const Options& o) {
    if (!std::isfinite(o.factor) || o.factor <= 0)
        return make_error("Invalid factor {}: must be positive", o.factor);
    if (!std::isfinite(o.font_size) || o.font_size <= 0 || o.font_size > 1000) {
        return make_error("Invalid font size {}", o.font_size);
    }
    if (!std::isfinite(o.font_width) || o.font_width <= 0 || o.font_width > 10) {
        return make_error("Invalid font width {}", o.font_width);
    }
    if (o.frame_height == 0 || o.frame_height > 1000)
        return make_error("Invalid frame height {}", o.frame_height);
    if (o.image_width < 100 || o.image_width > 1000000)
        return make_error("Invalid image width {}", o.image_width);
    if (!std::isfinite(o.min_width) || o.min_width < 0)
        return make_error("Invalid minimum width {}", o.min_width);
    if (o.max_frames == 0) return make_error("Invalid maximum number of frames: 0");
    if (o.font_type.empty()) return make_error("Invalid font type: empty");
    for (char c : o.font_type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ' ' || c == ',' || c == '.' || c == '-' || c == '_' || c == '"' || c == '\'';
        if (!ok) return make_error("Invalid font type \"{}\"", o.font_type);
    }
    return {};
}

// Numbers in attributes: at most two decimals, no trailing zeros.
void append_number(std::string& out, double value) {
    char buffer[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        // Whole numbers (most rows and heights) as the two-decimal form would end up.
        auto end = fmt::format_to_n(buffer, sizeof buffer, "{}", static_cast<int64_t>(value)).out;
        out.append(buffer, static_cast<size_t>(end - buffer));
        return;
    }
    auto end = fmt::format_to_n(buffer, sizeof buffer, "{:.2f}", value).out;
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    if (text.find('.') != std::string_view::npos) {
        while (text.back() == '0') text.remove_suffix(1);
        if (text.back() == '.') text.remove_suffix(1);
    }
    if (text == "-0") text = "0";
    out += text;
}

// A share of the frames' width in percent, with four decimals: a frame keeps its place to a
// fraction of a pixel even when the picture is shown many times wider than drawn.
void append_percent(std::string& out, double value) {
    char buffer[64];
    auto end = fmt::format_to_n(buffer, sizeof buffer, "{:.4f}", value).out;
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
    if (text == "-0") text = "0";
    out += text;
    out += '%';
}

void append_grouping_thousands(std::string& out, std::string_view digits) {
    size_t point = digits.find('.');
    size_t integer_end = point == std::string_view::npos ? digits.size() : point;
    size_t first = digits[0] == '-' ? 1 : 0;
    out += digits.substr(0, first);
    for (size_t i = first; i < integer_end; ++i) {
        if (i > first && (integer_end - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out += digits.substr(integer_end);
}

// A count as shown: whole numbers with thousands separators, others with two decimals (more
// significant digits for tiny values, so that they do not show as zero).
void append_count(std::string& out, double value) {
    char buffer[512];
    const auto text = [&](auto result) {
        return std::string_view(buffer, static_cast<size_t>(result.out - buffer));
    };
    if (std::fabs(value) < 1e15 && value == std::floor(value)) {
        append_grouping_thousands(out,
                                  text(fmt::format_to_n(buffer, sizeof buffer, "{:.0f}", value)));
    } else if (value != 0 && std::fabs(value) < 0.01) {
        out += text(fmt::format_to_n(buffer, sizeof buffer, "{:.3g}", value));
    } else {
        append_grouping_thousands(out,
                                  text(fmt::format_to_n(buffer, sizeof buffer, "{:.2f}", value)));
    }
}

Rgb frame_color(std::string_view name, double share, bool diffusion) {
    if (diffusion) {
        // The wider, the redder: narrow frames are yellow, the full width is red.
        double t = std::sqrt(std::clamp(share, 0.0, 1.0));
        return {static_cast<uint8_t>(std::lround(205 + 50 * t)),
                static_cast<uint8_t>(std::lround(230 * (1 - t))),
                static_cast<uint8_t>(std::lround(55 * (1 - t)))};
    }
    // Warm colours picked by the name, so that a function keeps its colour across pictures.
    uint64_t h = XXH3_64bits(name.data(), name.size());
    double a = static_cast<double>(h & 0xffff) / 65535.0;
    double b = static_cast<double>((h >> 16) & 0xffff) / 65535.0;
    double c = static_cast<double>((h >> 32) & 0xffff) / 65535.0;
    return {static_cast<uint8_t>(std::lround(205 + 50 * c)),
            static_cast<uint8_t>(std::lround(230 * a)), static_cast<uint8_t>(std::lround(55 * b))};
}

std::string rgb_text(Rgb c) { return fmt::format("rgb({},{},{})", c.r, c.g, c.b); }

void append_rgb(std::string& out, Rgb c) {
    char buffer[32];
    auto end = fmt::format_to_n(buffer, sizeof buffer, "rgb({},{},{})", c.r, c.g, c.b).out;
    out.append(buffer, static_cast<size_t>(end - buffer));
}

class Writer {
  public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    // Starts a new element line at the given nesting level. Compact output breaks lines only
    // before the root's children and the frames, and keeps a frame's parts on one line.
    void line(int level) {
        if (pretty_) {
            out.push_back('\n');
            out.append(static_cast<size_t>(level) * 4, ' ');
        } else if (level <= 2) {
            out.push_back('\n');
        }
    }
    void attr(std::string_view name, std::string_view value) {
        attr_with(name, [&] { util::append_escaped_markup(out, value); });
    }
    void attr(std::string_view name, double value) {
        attr_with(name, [&] { append_number(out, value); });
    }
    void percent_attr(std::string_view name, double value) {
        attr_with(name, [&] { append_percent(out, value); });
    }
    void text(std::string_view value) { util::append_escaped_markup(out, value); }

    std::string out;

  private:
    // ` name="…"`, the value written by `append_value`.
    template <class AppendValue>
    void attr_with(std::string_view name, AppendValue append_value) {
        out += ' ';
        out += name;
        out += "=\"";
        append_value();
        out += '"';
    }
    bool pretty_;
};

// The picture's measures, fixed before anything is written. Only the height is final: the picture
// is as wide as it is shown (100 %), its frames are placed in percent of the frames' area, and
// `width` is the nominal width at which labels are first cut and narrow frames left out.
struct Geometry {
    double width;
    double frame_height;
    double font_size;
    // Pixels per count at the nominal width.
    double scale;
    // The width of one character.
    double char_px;
    // The space above and below the frames.
    double ypad1;
    double ypad2;
    double height;
    double title_y;
    double details_y;
    // The lengths of the frame-attribute labels: a frame of another length has none.
    size_t shortest_label;
    size_t longest_label;
};

// The frames wide enough to see, in layout order, at most `max_frames` of them; a frame is never
// wider than its parent, so a dropped frame takes everything above it along. Also the deepest
// kept frame's depth.
std::vector<const LaidOutFrame*> visible_frames(const Layout& layout, double scale,
                                                double min_width, size_t max_frames,
                                                uint32_t& max_depth) {
    std::vector<const LaidOutFrame*> kept;
    for (const LaidOutFrame& frame : layout.frames) {
        double w = (frame.end - frame.start) * scale;
        if (!(frame.end > frame.start) || w < min_width) continue;
        kept.push_back(&frame);
    }
    if (kept.size() > max_frames) {
        // Widest first, then shallowest: every frame comes after its caller, which is at least
        // as wide and less deep, so the frames ranked before any other are whole stacks cut at
        // some depth. Those that tie with the first frame left out go too.
        const auto width = [](const LaidOutFrame* f) { return f->end - f->start; };
        const auto before = [&](const LaidOutFrame* a, const LaidOutFrame* b) {
            if (width(a) != width(b)) return width(a) > width(b);
            return a->depth < b->depth;
        };
        std::vector<const LaidOutFrame*> ranked = kept;
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(max_frames),
                         ranked.end(), before);
        const LaidOutFrame* first_out = ranked[max_frames];
        // `kept` is in layout order (by depth, then from the left), and stays so.
        std::erase_if(kept, [&](const LaidOutFrame* f) { return !before(f, first_out); });
    }
    max_depth = 0;
    for (const LaidOutFrame* frame : kept) max_depth = std::max(max_depth, frame->depth);
    return kept;
}

Geometry measure(const Options& options, double total, uint32_t max_depth) {
    Geometry g{};
    g.width = options.image_width;
    g.frame_height = options.frame_height;
    g.font_size = options.font_size;
    g.scale = (g.width - 2 * kXPad) / total;
    g.char_px = g.font_size * options.font_width;
    const double fs = g.font_size;
    g.ypad1 = fs * 3 + (options.subtitle.has_value() ? fs * 1.5 : 0);
    g.ypad2 = fs * 2 + 10;
    g.height = std::ceil(g.ypad1 + (max_depth + 1) * g.frame_height + g.ypad2);
    g.title_y = fs * 2;
    g.details_y = g.height - g.ypad2 / 2 + fs / 3;
    g.shortest_label = SIZE_MAX;
    g.longest_label = 0;
    for (const auto& [label, attributes] : options.frame_attributes) {
        g.shortest_label = std::min(g.shortest_label, label.size());
        g.longest_label = std::max(g.longest_label, label.size());
    }
    return g;
}

// The XML declaration and the root element's start. The root has no viewBox: shown wider or
// narrower than drawn, the picture stretches horizontally only, so frames keep their height and
// text its size.
void write_root_start(Writer& w, const Geometry& g) {
    std::string& out = w.out;
    out += "<?xml version=\"1.0\" standalone=\"no\"?>";
    w.line(0);
    out += "<svg version=\"1.1\" width=\"100%\"";
    w.attr("height", g.height);
    out += " onload=\"init(evt)\"";
    out += " xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">";
}

// The gradient's definition when the background is one; returns the background's fill.
std::string write_background_definition(Writer& w, const Background& background) {
    const auto* gradient = std::get_if<GradientBackground>(&background);
    if (gradient == nullptr) return rgb_text(std::get<FlatBackground>(background).color);
    std::string& out = w.out;
    w.line(1);
    out += "<defs>";
    w.line(2);
    out += "<linearGradient id=\"background\" y1=\"0\" y2=\"1\" x1=\"0\" x2=\"0\">";
    w.line(3);
    out += "<stop";
    w.attr("stop-color", rgb_text(gradient->top));
    out += " offset=\"5%\"/>";
    w.line(3);
    out += "<stop";
    w.attr("stop-color", rgb_text(gradient->bottom));
    out += " offset=\"95%\"/>";
    w.line(2);
    out += "</linearGradient>";
    w.line(1);
    out += "</defs>";
    return "url(#background)";
}

void write_style(Writer& w, const Options& options) {
    std::string& out = w.out;
    const double fs = options.font_size;
    w.line(1);
    out += "<style type=\"text/css\"><![CDATA[\n";
    out += fmt::format("text {{ font-family:{}; font-size:{}px; fill:rgb(0,0,0); }}\n",
                       options.font_type, fs);
    out += fmt::format("#title {{ text-anchor:middle; font-size:{}px; }}\n", fs + 5);
    out +=
        "#subtitle { text-anchor:middle; fill:rgb(80,80,80); }\n"
        "#search, #matched { text-anchor:end; }\n"
        "#search, #unzoom { cursor:pointer; }\n"
        "#frames > g { cursor:pointer; }\n"
        "#frames > g:hover rect { stroke:rgb(0,0,0); stroke-width:0.5; }\n"
        ".hide { display:none; }\n"
        ".parent { opacity:0.5; }\n"
        "]]></style>";
}

// A script string literal: JSON-style escaping keeps any text inert inside the CDATA.
std::string js_string(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (static_cast<uint8_t>(c) < 0x20 || c == '<' || c == '>' || c == ']') {
            q += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<uint8_t>(c)));
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// The interactive script, after the picture's measures as its variables.
void write_script(Writer& w, const Options& options, const Geometry& g) {
    std::string& out = w.out;
    w.line(1);
    out += "<script type=\"text/ecmascript\"><![CDATA[\n";
    out += fmt::format(
        "var fh = {}, inverted = {}, H = {}, xpad = {}, ypad1 = {}, ypad2 = {}, fs = "
        "{}, fw = {};\n"
        "var nametype = {}, searchcolor = {};",
        g.frame_height, options.direction == Direction::Inverted ? "true" : "false", g.height,
        kXPad, g.ypad1, g.ypad2, g.font_size, options.font_width, js_string(options.name_type),
        js_string(rgb_text(options.search_color)));
    out += kScript;
    out += "]]></script>";
}

// The background rectangle, the titles and the texts the script fills in or reacts to.
void write_labels(Writer& w, const Options& options, const Geometry& g,
                  std::string_view background_fill) {
    std::string& out = w.out;
    w.line(1);
    out += "<rect x=\"0\" y=\"0\" width=\"100%\"";
    w.attr("height", g.height);
    w.attr("fill", background_fill);
    out += "/>";

    w.line(1);
    out += "<text id=\"title\" x=\"50%\"";
    w.attr("y", g.title_y);
    out += '>';
    w.text(options.title);
    out += "</text>";
    if (options.subtitle) {
        w.line(1);
        out += "<text id=\"subtitle\" x=\"50%\"";
        w.attr("y", g.title_y + g.font_size * 1.5);
        out += '>';
        w.text(*options.subtitle);
        out += "</text>";
    }
    w.line(1);
    out += "<text id=\"details\"";
    w.attr("x", kXPad);
    w.attr("y", g.details_y);
    out += "> </text>";
    w.line(1);
    out += "<text id=\"unzoom\" class=\"hide\"";
    w.attr("x", kXPad);
    w.attr("y", g.title_y);
    out += ">Reset Zoom</text>";
    w.line(1);
    // The right-hand texts hang from the right edge, whatever the width.
    out += "<text id=\"search\" x=\"100%\"";
    w.attr("dx", -kXPad);
    w.attr("y", g.title_y);
    out += ">Search</text>";
    w.line(1);
    out += "<text id=\"matched\" x=\"100%\"";
    w.attr("dx", -kXPad);
    w.attr("y", g.details_y);
    out += "> </text>";
}

// One frame: its group (with the caller's class and style for its name), its tooltip, its
// rectangle and its label. `suffix_unit` follows the count in the tooltip.
void write_frame(Writer& w, const Options& options, const Geometry& g, double total,
                 const LaidOutFrame& frame, std::string_view suffix_unit) {
    std::string& out = w.out;
    const double fh = g.frame_height;
    double count = frame.end - frame.start;
    // Place and width in percent of the frames' area; the label is cut for the nominal width.
    double x_percent = 100.0 * frame.start / total;
    double w_percent = 100.0 * count / total;
    double fw_px = count * g.scale;
    double y = options.direction == Direction::Inverted
                   ? g.ypad1 + frame.depth * fh
                   : g.height - g.ypad2 - (frame.depth + 1) * fh;
    const FrameAttributes* attributes = nullptr;
    if (!options.frame_attributes.empty() && frame.name.size() >= g.shortest_label &&
        frame.name.size() <= g.longest_label) {
        auto it = options.frame_attributes.find(frame.name);
        if (it != options.frame_attributes.end()) attributes = &it->second;
    }

    w.line(2);
    out += "<g class=\"frame";
    if (attributes != nullptr && !attributes->class_name.empty()) {
        out += ' ';
        util::append_escaped_markup(out, attributes->class_name);
    }
    out += '"';
    if (attributes != nullptr && !attributes->style.empty()) w.attr("style", attributes->style);
    out += '>';

    w.line(3);
    out += "<title>";
    w.text(frame.name);
    out += " (";
    append_count(out, count * options.factor);
    util::append_escaped_markup(out, suffix_unit);
    out += ", ";
    char share[512];
    auto share_end = fmt::format_to_n(share, sizeof share, "{:.2f}", 100.0 * count / total).out;
    out.append(share, static_cast<size_t>(share_end - share));
    out += "%)</title>";

    w.line(3);
    out += "<rect";
    w.percent_attr("x", x_percent);
    w.attr("y", y);
    w.percent_attr("width", w_percent);
    w.attr("height", fh - 1);
    out += " fill=\"";
    append_rgb(out, frame_color(frame.name, count / total, options.color_diffusion));
    out += '"';
    out += " rx=\"2\" ry=\"2\"/>";

    // Most frames of a large picture are too narrow for a label: they get none, which spares the
    // browser a text element each; the script adds one when a frame gets room.
    const FittedText label = fit_text_length(frame.name, fw_px, g.char_px);
    if (label.length > 0) {
        w.line(3);
        out += "<text";
        w.percent_attr("x", x_percent);
        out += " dx=\"3\"";
        w.attr("y", y + (fh - 1) / 2 + g.font_size / 3);
        out += '>';
        w.text(frame.name.substr(0, label.length));
        if (label.dots) out += "..";
        out += "</text>";
    }

    if (options.pretty_xml) w.line(2);
    out += "</g>";
}

// The frames, in a nested <svg> between the side margins that also clips anything that would leave
// it; then the end of the root. Its width is the nominal one; the script sets it to the width the
// picture is shown at.
void write_frames_and_end(Writer& w, const Options& options, const Geometry& g, double total,
                          std::span<const LaidOutFrame* const> kept) {
    std::string& out = w.out;
    w.line(1);
    out += "<svg id=\"frames\"";
    w.attr("x", kXPad);
    out += " y=\"0\"";
    w.attr("width", g.width - 2 * kXPad);
    w.attr("height", g.height);
    out += '>';
    const std::string suffix_unit =
        options.count_name.empty() ? std::string() : " " + options.count_name;
    for (const LaidOutFrame* frame : kept) write_frame(w, options, g, total, *frame, suffix_unit);
    if (options.pretty_xml) {
        w.line(1);
        out += "</svg>";
        w.line(0);
        out += "</svg>\n";
    } else {
        out += "</svg></svg>\n";
    }
}

}  // namespace

Result<std::string> render(std::span<const std::string> lines, const Options& options) {
    QUORVEX_TRY(check_options(options));
    Options effective = options;
    if (effective.flame_chart) effective.no_sort = true;

    Layout layout = lay_out(lines, effective);
    if (layout.ignored_lines > 0) {
        log::warn("flamegraph::render", "Ignored {} lines with invalid format",
                  layout.ignored_lines);
    }
    if (!(layout.total > 0) || !std::isfinite(layout.total))
        return make_error("No stack counts found");

    const double scale = (options.image_width - 2 * kXPad) / layout.total;
    uint32_t max_depth = 0;
    const std::vector<const LaidOutFrame*> kept =
        visible_frames(layout, scale, options.min_width, options.max_frames, max_depth);
    const Geometry geometry = measure(options, layout.total, max_depth);

    Writer w(options.pretty_xml);
    // Room for the whole picture at once: a frame takes its name twice (tooltip and label) and
    // about 300 bytes of markup, so the text is not copied again as it grows.
    size_t expected = 8192 + kScript.size();
    for (const LaidOutFrame* frame : kept) expected += 2 * frame->name.size() + 320;
    w.out.reserve(expected);
    write_root_start(w, geometry);
    const std::string background_fill = write_background_definition(w, options.background);
    write_style(w, options);
    write_script(w, options, geometry);
    write_labels(w, options, geometry, background_fill);
    write_frames_and_end(w, options, geometry, layout.total, kept);
    return std::move(w.out);
}

}  // namespace quorvex::flamegraph::render
