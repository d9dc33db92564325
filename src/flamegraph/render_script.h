#pragma once

#include <string_view>

namespace quorvex::flamegraph::render {

// The interactive part of every picture. It expects these globals, written in front of it:
// fh (row height), inverted (bool), H (picture height), xpad, ypad1, ypad2 (margins),
// fs and fw (font size and character width factor), nametype, searchcolor.
// Every function is a global declaration on purpose: a caller may replace zoom(obj) by
// appending a script that declares it again.
extern const std::string_view kScript;

}  // namespace quorvex::flamegraph::render
