#pragma once

// A small line-chart drawer with an SVG back end: a Cartesian plot with a labelled vertical axis,
// one polyline per series and a legend. Used for the native-thread charts; kept general enough
// for any chart of a few series over a shared horizontal range.
//
// Drawing follows the order charts are usually built in: coordinate system, mesh (axes and
// labels), series, legend, then `present`, which completes the document. Each step reports a
// misuse or a value it cannot draw as an error rather than writing a broken document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvex::performance::chart {

struct Color {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

inline constexpr Color BLACK{0, 0, 0};

struct Range {
    double from;
    double to;
};

struct Point {
    double x;
    double y;
};

struct MeshStyle {
    bool horizontal_grid_lines = true;
    bool vertical_grid_lines = true;
    std::string y_description;
    // How many labels the vertical axis should have at most, roughly: the drawer picks round
    // values with at least (range / count) between them, and never more than the axis's pixel
    // height holds (labels at least 1.5 label heights apart). 0 draws none.
    uint32_t y_label_count = 10;
    std::string label_font = "sans-serif";
    // The default label size.
    double label_font_size = 12.0;
};

// A legend mark: a rectangle from (x + x0, y + y0) to (x + x1, y + y1) around the position the
// drawer gives the entry, filled with the series' colour.
struct LegendMark {
    double x0 = -5;
    double y0 = -5;
    double x1 = 5;
    double y1 = 5;
};

class LineChart {
  public:
    // A drawing area of width × height pixels.
    LineChart(uint32_t width, uint32_t height);

    // The plot's coordinate system. The vertical axis labels go in a band of |left_label_area|
    // pixels on the left (a negative size counts by its magnitude); the margins keep the plot
    // away from the top and bottom edges. A range may be a single value (from == to): all
    // points then lie on the range's start edge.
    Status build_cartesian(int32_t left_label_area, uint32_t top_margin, uint32_t bottom_margin,
                           Range x, Range y);

    // Axes, labels of the vertical axis, its description and the grid.
    Status draw_mesh(const MeshStyle& style);

    // One line through the points, in the given colour, with a legend entry when `label` is
    // given.
    Status draw_series(std::span<const Point> points, Color color, std::optional<std::string> label,
                       LegendMark mark = {});

    // The legend of the labelled series, boxed with the given border colour, in the upper right
    // corner of the plot.
    Status draw_legend(Color border);

    // Completes the document and returns it. Nothing can be drawn afterwards.
    Result<std::string> present();

  private:
    struct LegendEntry {
        std::string label;
        Color color;
        LegendMark mark;
    };

    bool has_coordinates() const { return plot_right_ > plot_left_; }
    double map_x(double x) const;
    double map_y(double y) const;
    Status usable(const char* step) const;

    uint32_t width_;
    uint32_t height_;
    double plot_left_ = 0;
    double plot_right_ = 0;
    double plot_top_ = 0;
    double plot_bottom_ = 0;
    Range x_{0, 0};
    Range y_{0, 0};
    double label_font_size_ = 12.0;
    std::string label_font_ = "sans-serif";
    std::string body_;
    std::vector<LegendEntry> legend_;
    bool presented_ = false;
};

// The round label values of an axis range: multiples of a step of 1, 2 or 5 times a power of
// ten, at least (to - from) / count apart, inside the range. Exposed for tests.
std::vector<double> axis_label_values(Range range, uint32_t count);

// How many labels an axis of `pixels` length holds with labels of `font_size` at least 1.5
// label heights apart (at least 1).
uint32_t labels_fitting(double pixels, double font_size);

// The width in pixels of the band left of the plot that `draw_mesh` needs for vertical-axis
// labels of up to `widest_label` characters and the style's description, so that neither
// leaves the drawing nor runs into the other (glyphs taken as 0.6 em wide, as monospace ones
// are).
double left_label_area(const MeshStyle& style, size_t widest_label);

}  // namespace quorvex::performance::chart
