#pragma once

#include <span>
#include <string>

#include "flamegraph/render_options.h"
#include "util/error.h"

namespace quorvex::flamegraph::render {

// Renders folded-stack lines ("frame;frame;frame count", the count a decimal number) into one
// self-contained, interactive SVG document:
// - every frame is a <g> holding a <title> (the tooltip: full frame text, count and share), a
//   <rect> and, where at least three characters fit, a <text> label cut with ".." to the frame's
//   width (the script adds and cuts labels as the frames' widths change); hovering shows the same
//   text in the details line at the bottom;
// - clicking a frame calls the script function zoom(obj) with the frame's <g>, which widens it
//   to the whole picture ("Reset Zoom" undoes it); "Search" or Ctrl-F highlights frames whose
//   text matches a regular expression and shows the share of the total they cover;
// - the frames are the children of <svg id="frames">, the last element of the document, so the
//   output ends with "</svg></svg>" (compact) and callers may put content before "</svg>";
//   the title is <text id="title">.
// - a page that shows the picture stretched and clipped tells it which part is in sight
//   (render_script.cpp), and the labels and the texts one reads and clicks stay in that part.
// A root frame "all" spans the total. Frames narrower than the minimum width are left out, and
// beyond max_frames the narrowest too, each with everything above it (see Options). Lines that do
// not parse (no count, a count that is not a non-negative decimal number, no frames) are skipped
// and counted in a warning in the log, as folded-stack tools commonly do. Errors: options out of
// range, or no line with a count above zero ("No stack counts found").
Result<std::string> render(std::span<const std::string> lines, const Options& options);

}  // namespace quorvex::flamegraph::render
