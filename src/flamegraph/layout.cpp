#include "flamegraph/layout.h"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace quorvex::flamegraph::render {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool parse_count(std::string_view word, double& count) {
    bool digit = false;
    bool point = false;
    for (char c : word) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    // A lone trailing or leading point ("5." or ".5") is fine for from_chars in fixed format.
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::fixed);
    if (ec != std::errc{} || ptr != word.data() + word.size()) return false;
    count = value;
    return true;
}

struct Stack {
    size_t first = 0;  // index into the frame pool
    size_t size = 0;
    double count = 0;
};

}  // namespace

bool parse_folded_line(std::string_view line, std::string_view& stack, double& count) {
    line = trim_end(line);
    size_t blank = line.find_last_of(" \t");
    if (blank == std::string_view::npos) return false;
    if (!parse_count(line.substr(blank + 1), count)) return false;
    stack = trim_end(line.substr(0, blank));
    return !stack.empty();
}

Layout lay_out(std::span<const std::string> lines, const Options& options) {
    Layout layout;
    // One entry per frame of every line: counted first, so that the pool (and the frames made
    // from it) is allocated once rather than grown through a large input.
    size_t frame_count = 0;
    for (const std::string& line : lines) {
        frame_count += 1 + static_cast<size_t>(std::count(line.begin(), line.end(), ';'));
    }
    std::vector<std::string_view> pool;
    pool.reserve(frame_count);
    std::vector<Stack> stacks;
    stacks.reserve(lines.size());
    for (const std::string& line : lines) {
        std::string_view text;
        double count = 0;
        if (!parse_folded_line(line, text, count)) {
            ++layout.ignored_lines;
            continue;
        }
        Stack stack{pool.size(), 0, count};
        while (true) {
            size_t semicolon = text.find(';');
            pool.push_back(text.substr(0, semicolon));
            if (semicolon == std::string_view::npos) break;
            text.remove_prefix(semicolon + 1);
        }
        stack.size = pool.size() - stack.first;
        if (options.reverse_stack_order) {
            std::reverse(pool.begin() + stack.first, pool.end());
        }
        stacks.push_back(stack);
    }

    auto frames_of = [&](const Stack& stack) {
        return std::span<const std::string_view>(pool.data() + stack.first, stack.size);
    };

    // Drawing order. A flame chart gets its slots newest first and draws them oldest first.
    std::vector<size_t> order(stacks.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (options.flame_chart) {
        std::reverse(order.begin(), order.end());
    } else if (!options.no_sort) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            auto fa = frames_of(stacks[a]);
            auto fb = frames_of(stacks[b]);
            return std::lexicographical_compare(fa.begin(), fa.end(), fb.begin(), fb.end());
        });
    }

    // Walk the stacks in drawing order keeping the frames of the previous one open; a frame
    // closes when the next stack no longer shares it, so equal prefixes of adjacent stacks merge.
    struct Open {
        std::string_view name;
        double start;
    };
    std::vector<Open> open;
    layout.frames.reserve(pool.size() + 1);
    open.push_back({kRootName, 0.0});
    double x = 0;
    auto close_down_to = [&](size_t keep) {
        while (open.size() > keep) {
            const Open& frame = open.back();
            layout.frames.push_back(
                {frame.name, static_cast<uint32_t>(open.size() - 1), frame.start, x});
            open.pop_back();
        }
    };
    for (size_t index : order) {
        const Stack& stack = stacks[index];
        auto frames = frames_of(stack);
        size_t common = 0;
        while (common < frames.size() && common + 1 < open.size() &&
               open[common + 1].name == frames[common]) {
            ++common;
        }
        close_down_to(common + 1);
        for (size_t i = common; i < frames.size(); ++i) open.push_back({frames[i], x});
        x += stack.count;
    }
    close_down_to(0);
    layout.total = x;

    std::sort(layout.frames.begin(), layout.frames.end(),
              [](const LaidOutFrame& a, const LaidOutFrame& b) {
                  return a.depth != b.depth ? a.depth < b.depth : a.start < b.start;
              });
    return layout;
}

}  // namespace quorvex::flamegraph::render
