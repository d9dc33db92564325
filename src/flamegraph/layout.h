#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flamegraph/render_options.h"

namespace quorvex::flamegraph::render {

// Splits one folded-stack line, "frame;frame;frame count", into the stack text and its count.
// The count is the last blank-separated word: digits with at most one decimal point. Trailing
// blanks and a carriage return are ignored. Returns false for a line without a valid count or
// without a stack.
bool parse_folded_line(std::string_view line, std::string_view& stack, double& count);

// One merged frame: the frames of consecutive stacks (in drawing order) that share it. start and
// end are in count units from the left edge; the root ("all") has depth 0.
struct LaidOutFrame {
    std::string_view name;
    uint32_t depth = 0;
    double start = 0;
    double end = 0;
};

struct Layout {
    // Sorted by depth, then by start.
    std::vector<LaidOutFrame> frames;
    double total = 0;
    size_t ignored_lines = 0;
};

// The name of the frame that spans everything.
inline constexpr std::string_view kRootName = "all";

// Parses the lines and merges their frames. Names point into the lines, which must outlive the
// layout. Applies reverse_stack_order, no_sort and flame_chart; widths are not filtered here.
Layout lay_out(std::span<const std::string> lines, const Options& options);

}  // namespace quorvex::flamegraph::render
