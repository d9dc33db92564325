#pragma once

// The front-end framework of the report page (Foundation for Sites 6, which needs jQuery), as
// vendored under third_party/ and embedded at build time: minified, without their source-map
// comments. The page carries them inline, so it is styled and its slider works offline.

#include <string_view>

namespace quorvex::report {

std::string_view foundation_css();
std::string_view foundation_js();
std::string_view jquery_js();

}  // namespace quorvex::report
