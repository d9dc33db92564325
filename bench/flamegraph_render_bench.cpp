// Rendering cost of the flame-graph renderer on report-sized inputs.
//   10,000 distinct stacks of depth 50 (the most a filtered memory or runtime profile keeps),
//   rendered with the peak-memory options; target: well under a second.
//   A 1,000-slot flame chart of depth 30 (a thread timeline); target: well under half a second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flamegraph/flamegraph_svg.h"
#include "flamegraph/render.h"

namespace {

using quorvex::flamegraph::get_flamegraph;
using quorvex::flamegraph::render::Direction;
using quorvex::flamegraph::render::FlatBackground;
using quorvex::flamegraph::render::Options;
using quorvex::flamegraph::render::render;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Frames look like the report's ("file:line (function)" and an encoded source line); each level
// branches three ways, so the stacks share short prefixes and are all distinct.
std::vector<std::string> distinct_stacks(size_t count, size_t depth) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        for (size_t d = 0; d < depth; ++d) {
            uint64_t branch = mix(i / (d < 8 ? (1u << (2 * (8 - d))) : 1) * 131 + d) % 3;
            if (d > 0) line += ';';
            line +=
                fmt::format("app/module_{}.py:{} (function_{}_{})", d % 17, d * 7 + 1, d, branch);
        }
        line += fmt::format(" {}", 1048576 + mix(i) % 10485760);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Slots newest first; the stack changes every few slots, as a thread's does.
std::vector<std::string> timeline_slots(size_t slots, size_t depth) {
    std::vector<std::string> lines;
    lines.reserve(slots);
    for (size_t s = slots; s-- > 0;) {
        std::string line;
        size_t phase = s / 7;
        for (size_t d = 0; d < depth; ++d) {
            if (d > 0) line += ';';
            line +=
                fmt::format("worker.py:{} (step_{})", d + 1, d < depth / 2 ? d : (d + phase) % 5);
        }
        line += (s % 3 == 0) ? ";\xE2\xA7\x97 Waiting \xE2\xA7\x97 47"
                             : ";\xE2\x9E\xA4 CPU \xE2\x9E\xA4 47";
        lines.push_back(std::move(line));
    }
    return lines;
}

void BM_MemoryPicture10kStacksDepth50(benchmark::State& state) {
    const auto lines = distinct_stacks(10000, 50);
    size_t bytes = 0;
    for (auto _ : state) {
        auto svg = get_flamegraph(lines, false, "Peak tracked memory usage (1.0 MiB)");
        if (!svg) state.SkipWithError(svg.error().chain().c_str());
        bytes = svg ? svg->size() : 0;
        benchmark::DoNotOptimize(svg);
    }
    state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemoryPicture10kStacksDepth50)->Unit(benchmark::kMillisecond);

void BM_Timeline1000SlotsDepth30(benchmark::State& state) {
    const auto lines = timeline_slots(1000, 30);
    Options options;
    options.title = "";
    options.count_name = "ms";
    options.font_size = 16;
    options.font_type = "monospace";
    options.frame_height = 22;
    options.color_diffusion = true;
    options.direction = Direction::Inverted;
    options.no_sort = true;
    options.flame_chart = true;
    options.background = FlatBackground{{252, 252, 252}};
    size_t bytes = 0;
    for (auto _ : state) {
        auto svg = render(lines, options);
        if (!svg) state.SkipWithError(svg.error().chain().c_str());
        bytes = svg ? svg->size() : 0;
        benchmark::DoNotOptimize(svg);
    }
    state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Timeline1000SlotsDepth30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
