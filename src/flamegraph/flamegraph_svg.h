#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "flamegraph/render_options.h"
#include "util/error.h"

namespace quorvex::flamegraph {

// Written into a picture where a caller inserts its subtitle after rendering.
inline constexpr std::string_view kSubtitlePlaceholder = "__KOV-SUBTITLE-HERE__";

// The line that stands in for an empty memory profile: one full-width frame with count 1.
inline constexpr std::string_view kNoMemoryDataLine =
    "No data available, perhaps the job used too little memory 1";

// Renders the lines with the options. When to_be_post_processed is set the result is then
// repaired as text: the subtitle (when given) replaces every placeholder verbatim, and the
// encoding that protects source lines in folded stacks is undone (U+FF1B -> ";",
// U+12E4 -> U+00A0, U+2800 removed). Errors carry the renderer's message, or the UTF-8
// decoder's when the picture is not valid UTF-8.
Result<std::string> get_flamegraph_with_options(
    std::span<const std::string> lines, bool to_be_post_processed, render::Options options,
    std::optional<std::string_view> subtitle = std::nullopt);

// Any other range of lines (a lazy sequence included) is collected first: the renderer needs them
// all.
template <class Lines>
requires(!std::is_convertible_v<Lines&&, std::span<const std::string>>)
    Result<std::string> get_flamegraph_with_options(
        Lines&& lines, bool to_be_post_processed, render::Options options,
        std::optional<std::string_view> subtitle = std::nullopt) {
    std::vector<std::string> collected;
    for (auto&& line : lines) collected.emplace_back(line);
    return get_flamegraph_with_options(std::span<const std::string>(collected),
                                       to_be_post_processed, std::move(options), subtitle);
}

// The post-processing step alone, on a rendered picture.
Result<std::string> post_process(std::string svg, std::optional<std::string_view> subtitle);

// The options of the peak-memory pictures: counts in bytes shown as MiB, root at the top,
// reversed stack order when asked, ", Reversed" appended to the title.
render::Options memory_flamegraph_options(bool reversed, std::string_view title);

// A peak-memory picture (post-processed, no subtitle argument: its subtitle is set directly).
Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed,
                                   std::string_view title);

// The lines unchanged, or the one placeholder line when there are none.
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);

}  // namespace quorvex::flamegraph
