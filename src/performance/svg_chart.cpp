/*
 * Draws a line chart into an SVG string. build_cartesian fixes the plot rectangle and value
 * ranges, which map_x and map_y turn into pixels. draw_mesh, draw_series and draw_legend append
 * elements to one shared body, and present wraps that body in the document. Each drawing step
 * first checks through usable that coordinates exist and the chart is not yet presented. draw_mesh
 * records the label font that draw_legend reuses, and draw_series collects the entries draw_legend
 * lists.
 */
#include "performance/svg_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "performance/time_axis.h"

namespace quorvex::performance::chart {

namespace {

// Layout of the vertical axis, in label heights (em) or pixels: neighbouring labels at least
// 1.5 em apart; each label right-aligned 6 px left of the axis (a 4 px tick, a 2 px gap); the
// rotated description's baseline 1 em from the left edge, its glyphs left of it, and 2 px more
// between it and the labels. Glyphs are taken as 0.6 em wide.
constexpr double kLabelSpacing = 1.5;
constexpr double kLabelOffset = 6;
constexpr double kDescriptionGap = 2;
constexpr double kGlyphWidth = 0.6;

// A coordinate with at most two decimals and no trailing zeros.
std::string num(double value) {
    // Example: 12.5 prints "12.50" and ends as "12.5", and 3.0 ends as "3". The value -0.001
    // prints "-0.00", loses its zeros and point, and the "-0" left over becomes "0".
    std::string text = fmt::format("{:.2f}", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    if (text == "-0") text = "0";
    return text;
}

std::string color_text(Color c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points: "é"
// is two bytes but counts as 1.
size_t code_points(std::string_view text) {
    return static_cast<size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool finite(Range r) { return std::isfinite(r.from) && std::isfinite(r.to); }

// How a label value is written: as many decimals as the step between labels needs.
std::string label_text(double value, double step) {
    // A step of 0.2 gives ceil(0.699) = 1 decimal and 0.05 gives 2. The epsilon keeps 0.1, whose
    // logarithm may land a hair above 1, at one decimal.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::string text = fmt::format("{:.{}f}", value, std::clamp(decimals, 0, 12));
    if (text.starts_with("-") && text.find_first_not_of("-0.") == std::string::npos) {
        text.erase(0, 1);
    }
    return text;
}

}  // namespace

std::vector<double> axis_label_values(Range range, uint32_t count) {
    std::vector<double> values;
    // A zero count, a non-finite range or a reversed range gives no labels. A single-value range
    // gives that one value.
    if (count == 0 || !finite(range) || range.to < range.from) return values;
    const double span = range.to - range.from;
    if (span == 0) {
        values.push_back(range.from);
        return values;
    }
    // The step is the smallest of 1, 2 or 5 times the power of ten at or below span / count that
    // still reaches that quotient. Example: 0..37 with count 10 gives raw 3.7, base 1 and step 5.
    const double raw = span / count;
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * base;
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * base >= raw) {
            step = m * base;
            break;
        }
    }
    // Each value is computed as k * step, so rounding errors do not add up. For 0..37, k runs from
    // 0 to 7, giving 0, 5, ..., 35.
    const double first = std::ceil(range.from / step);
    const double last = std::floor(range.to / step);
    for (double k = first; k <= last; k += 1) values.push_back(k * step);
    return values;
}

uint32_t labels_fitting(double pixels, double font_size) {
    const double fitting = std::floor(pixels / (kLabelSpacing * font_size));
    // Fewer than one fitting label, or NaN, gives 1, and huge quotients are capped. Example: 300
    // px at size 12 gives floor(300 / 18) = 16.
    if (!(fitting >= 1)) return 1;
    return fitting >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(fitting);
}

double left_label_area(const MeshStyle& style, size_t widest_label) {
    // Example: size 12, labels of up to 5 characters and a description give 14 + 36 + 6 = 56 px.
    const double description =
        style.y_description.empty() ? 0 : style.label_font_size + kDescriptionGap;
    return description + static_cast<double>(widest_label) * kGlyphWidth * style.label_font_size +
           kLabelOffset;
}

LineChart::LineChart(uint32_t width, uint32_t height) : width_(width), height_(height) {}

Status LineChart::usable(const char* step) const {
    if (presented_) return make_error("cannot {}: the chart was already presented", step);
    if (!has_coordinates()) return make_error("cannot {}: the chart has no coordinates", step);
    return {};
}

Status LineChart::build_cartesian(int32_t left_label_area, uint32_t top_margin,
                                  uint32_t bottom_margin, Range x, Range y) {
    // Every check runs before any member is set, so a failed call leaves the chart as it was.
    if (presented_) return make_error("cannot build coordinates: the chart was already presented");
    if (!finite(x) || x.to < x.from) {
        return make_error("invalid horizontal range {}..{}", x.from, x.to);
    }
    if (!finite(y) || y.to < y.from) {
        return make_error("invalid vertical range {}..{}", y.from, y.to);
    }
    const double label_area = std::abs(static_cast<double>(left_label_area));
    // The band must be narrower than the width, which keeps plot_right_ above plot_left_ and makes
    // has_coordinates true.
    if (label_area >= width_) {
        return make_error("label area of {} pixels does not fit a width of {}", label_area, width_);
    }
    // The margins are summed in 64 bits so that two large values cannot wrap around and pass the
    // check.
    if (static_cast<uint64_t>(top_margin) + bottom_margin >= height_) {
        return make_error("margins of {} and {} pixels do not fit a height of {}", top_margin,
                          bottom_margin, height_);
    }
    plot_left_ = label_area;
    plot_right_ = width_;
    plot_top_ = top_margin;
    plot_bottom_ = static_cast<double>(height_) - bottom_margin;
    x_ = x;
    y_ = y;
    return {};
}

double LineChart::map_x(double x) const {
    // A single-value range would divide by zero, so every value maps to the start edge. Example: x
    // in 0..10 on pixels 56..400 maps 5 to 56 + 0.5 * 344 = 228.
    if (x_.to == x_.from) return plot_left_;
    return plot_left_ + (x - x_.from) / (x_.to - x_.from) * (plot_right_ - plot_left_);
}

double LineChart::map_y(double y) const {
    if (y_.to == y_.from) return plot_bottom_;
    return plot_bottom_ - (y - y_.from) / (y_.to - y_.from) * (plot_bottom_ - plot_top_);
}

Status LineChart::draw_mesh(const MeshStyle& style) {
    QUORVEX_TRY(usable("draw the mesh"));
    if (!(style.label_font_size > 0) || !std::isfinite(style.label_font_size)) {
        return make_error("invalid label font size {}", style.label_font_size);
    }
    // The font and size are kept for draw_legend, which writes its text with them.
    label_font_ = style.label_font;
    label_font_size_ = style.label_font_size;
    auto out = std::back_inserter(body_);
    const std::string font = report::escape_markup(style.label_font);

    // However many labels the style asks for, no more than the axis's height holds.
    const uint32_t label_count =
        std::min(style.y_label_count, labels_fitting(plot_bottom_ - plot_top_, label_font_size_));
    std::vector<double> y_values = axis_label_values(y_, label_count);
    // The label decimals follow the spacing of the first two values. With fewer than two labels, a
    // step of 1 gives no decimals.
    const double y_step = y_values.size() >= 2 ? y_values[1] - y_values[0] : 1.0;
    // Grid lines enter the body before the axes, so the axes are painted over them.
    if (style.horizontal_grid_lines) {
        for (double v : y_values) {
            fmt::format_to(out,
                           "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#dcdcdc\"/>\n",
                           num(plot_left_), num(map_y(v)), num(plot_right_), num(map_y(v)));
        }
    }
    if (style.vertical_grid_lines) {
        // Vertical grid lines always use up to ten round horizontal values, whatever the style's
        // label count.
        for (double v : axis_label_values(x_, 10)) {
            fmt::format_to(out,
                           "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#dcdcdc\"/>\n",
                           num(map_x(v)), num(plot_top_), num(map_x(v)), num(plot_bottom_));
        }
    }
    // The axes.
    fmt::format_to(out, "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#000000\"/>\n",
                   num(plot_left_), num(plot_top_), num(plot_bottom_));
    fmt::format_to(out, "<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"#000000\"/>\n",
                   num(plot_left_), num(plot_right_), num(plot_bottom_));
    // Ticks and labels of the vertical axis, right-aligned against it.
    for (double v : y_values) {
        const std::string y = num(map_y(v));
        // This writes a 4 px tick ending at the axis. Its label ends kLabelOffset px left of the
        // axis, and dy moves the text down about a third of an em.
        fmt::format_to(out, "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#000000\"/>\n",
                       num(plot_left_ - 4), y, num(plot_left_), y);
        fmt::format_to(out,
                       "<text x=\"{}\" y=\"{}\" dy=\"0.35em\" text-anchor=\"end\" "
                       "font-family=\"{}\" font-size=\"{}\">{}</text>\n",
                       num(plot_left_ - kLabelOffset), y, font, num(label_font_size_),
                       report::escape_markup(label_text(v, y_step)));
    }
    if (!style.y_description.empty()) {
        // The anchor sits one font size from the left edge at the plot's mid-height. The text is
        // rotated -90 degrees about that anchor.
        const std::string x = num(label_font_size_);
        const std::string y = num((plot_top_ + plot_bottom_) / 2);
        fmt::format_to(out,
                       "<text x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" font-family=\"{2}\" "
                       "font-size=\"{3}\" transform=\"rotate(-90 {0} {1})\">{4}</text>\n",
                       x, y, font, num(label_font_size_),
                       report::escape_markup(style.y_description));
    }
    return {};
}

Status LineChart::draw_series(std::span<const Point> points, Color color,
                              std::optional<std::string> label, LegendMark mark) {
    QUORVEX_TRY(usable("draw a series"));
    // Every point is checked before anything is written, so a bad point leaves no partial polyline
    // in the body.
    for (size_t i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) {
            return make_error("point {} ({}, {}) is not a finite value", i, points[i].x,
                              points[i].y);
        }
    }
    auto out = std::back_inserter(body_);
    fmt::format_to(out, "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1\" points=\"",
                   color_text(color));
    for (size_t i = 0; i < points.size(); ++i) {
        fmt::format_to(out, "{}{},{}", i == 0 ? "" : " ", num(map_x(points[i].x)),
                       num(map_y(points[i].y)));
    }
    body_ += "\"/>\n";
    if (label) legend_.push_back(LegendEntry{std::move(*label), color, mark});
    return {};
}

Status LineChart::draw_legend(Color border) {
    QUORVEX_TRY(usable("draw the legend"));
    if (legend_.empty()) return {};
    const double font_size = label_font_size_;
    const double line_height = font_size * 1.5;
    const double padding = 8;
    const double mark_space = 20;
    size_t longest = 0;
    for (const LegendEntry& e : legend_) longest = std::max(longest, code_points(e.label));
    // Monospace glyphs are about 0.6 em wide; proportional ones rarely wider.
    const double text_width = static_cast<double>(longest) * font_size * 0.6;
    // Example: size 12, a longest label of 10 code points and two entries give a box 8 + 20 + 72 +
    // 8 = 108 wide and 8 + 2 * 18 + 8 = 52 high.
    const double box_width = padding + mark_space + text_width + padding;
    const double box_height = padding + line_height * static_cast<double>(legend_.size()) + padding;
    // The box sits 10 px inside the plot's top right corner. It never starts left of the plot when
    // it is wider than the plot.
    const double box_left = std::max(plot_left_, plot_right_ - 10 - box_width);
    const double box_top = plot_top_ + 10;
    const std::string font = report::escape_markup(label_font_);

    auto out = std::back_inserter(body_);
    fmt::format_to(out,
                   "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#ffffff\" "
                   "fill-opacity=\"0.8\" stroke=\"{}\"/>\n",
                   num(box_left), num(box_top), num(box_width), num(box_height),
                   color_text(border));
    for (size_t i = 0; i < legend_.size(); ++i) {
        const LegendEntry& e = legend_[i];
        const double x = box_left + padding + mark_space / 2;
        const double y = box_top + padding + line_height * (static_cast<double>(i) + 0.5);
        // min and abs normalise the mark's corners, so a mark given with x0 > x1 or y0 > y1 still
        // draws.
        const double left = x + std::min(e.mark.x0, e.mark.x1);
        const double top = y + std::min(e.mark.y0, e.mark.y1);
        fmt::format_to(out, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>\n",
                       num(left), num(top), num(std::abs(e.mark.x1 - e.mark.x0)),
                       num(std::abs(e.mark.y1 - e.mark.y0)), color_text(e.color));
        fmt::format_to(out,
                       "<text x=\"{}\" y=\"{}\" dy=\"0.35em\" font-family=\"{}\" "
                       "font-size=\"{}\">{}</text>\n",
                       num(x + mark_space / 2 + 2), num(y), font, num(font_size),
                       report::escape_markup(e.label));
    }
    return {};
}

Result<std::string> LineChart::present() {
    if (presented_) return make_error("the chart was already presented");
    // The flag is set first, so this call cannot be repeated and later drawing steps fail in
    // usable.
    presented_ = true;
    // The viewBox equals the pixel size, so one unit is one pixel. The white rectangle comes first
    // so that everything drawn lies over it.
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "xmlns=\"http://www.w3.org/2000/svg\">\n"
        "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
        width_, height_);
    out += body_;
    out += "</svg>\n";
    body_.clear();
    return out;
}

}  // namespace quorvex::performance::chart
