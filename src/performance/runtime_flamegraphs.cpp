#include "performance/runtime_flamegraphs.h"

#include <fmt/format.h>

#include <utility>

#include "flamegraph/flamegraph_svg.h"
#include "flamegraph/render_options.h"
#include "performance/status_presentation.h"
#include "python/linecache.h"
#include "util/checked.h"
#include "util/utf8.h"

namespace quorvex::performance::report {

namespace {

using memory::ReadFunctionLocations;

constexpr std::string_view kRuntimeSubtitle =
    "\u27F2 See the timeline for ordering and concurrency \u27F2";

flamegraph::render::Options runtime_options(bool reversed) {
    flamegraph::render::Options options;
    options.title = "Runtime flamegraph";
    options.count_name = "samples";
    options.font_type = "monospace";
    options.font_size = 16;
    options.frame_height = 22;
    options.min_width = 0.2;
    options.reverse_stack_order = reversed;
    options.color_diffusion = true;
    options.direction = flamegraph::render::Direction::Inverted;
    // Without the attributes the state frames are only left uncoloured: no reason to fail.
    if (auto attributes = flamegraph::render::parse_frame_attributes(frame_attributes_text())) {
        options.frame_attributes = std::move(*attributes);
    }
    // The subtitle goes in after rendering, past the renderer's escaping.
    options.subtitle = std::string(flamegraph::kSubtitlePlaceholder);
    return options;
}

// The style block in place of the final "</svg>" when the picture ends with one (trailing white
// space dropped); any other picture is returned as it is.
std::string add_style_block(std::string svg) {
    if (!is_valid_utf8(svg)) return svg;
    constexpr std::string_view kClose = "</svg>";
    const std::string_view trimmed = memory::trim_end(svg);
    if (!trimmed.ends_with(kClose)) return svg;
    svg.resize(trimmed.size() - kClose.size());
    svg += runtime_style_block();
    return svg;
}

}  // namespace

const Callstack& CallstackStatusKey::stack() const {
    static const Callstack* const empty = new Callstack();
    return callstack ? *callstack : *empty;
}

bool operator==(const CallstackStatusKey& a, const CallstackStatusKey& b) {
    if (a.status != b.status) return false;
    if (a.callstack == b.callstack) return true;
    return a.stack() == b.stack();
}

void hash_feed(const CallstackStatusKey& key, util::HashFeed& feed) {
    memory::hash_feed(key.stack(), feed);
    feed.write_value(static_cast<uint8_t>(index_of(key.status)));
}

const std::string& runtime_style_block() {
    // Built once, also when first used by two threads at once; never destroyed.
    static const std::string* const text = new std::string(fmt::format(
        "<style type=\"text/css\">\n.waiting-frame rect {{ fill: {}; }}\n"
        ".dead-frame rect, .unstarted-frame rect {{ fill-opacity: 0.3; fill: white; }}\n"
        ".running-frame rect {{ fill: {}; }}\n</style></svg>",
        get_css_color(ThreadStatus::Waiting), get_css_color(ThreadStatus::Running)));
    return *text;
}

std::vector<std::string> runtime_lines(const CallstackCounts& counts, bool to_be_post_processed,
                                       const ReadFunctionLocations& functions,
                                       const memory::CallstackCleaner& cleaner) {
    if (counts.empty()) return {std::string(kNoRuntimeDataLine)};

    // The filter sees the keys by address, in the map's iteration order (the order that breaks
    // ties between equal counts).
    std::vector<std::pair<const CallstackStatusKey*, size_t>> pairs;
    pairs.reserve(counts.size());
    uint64_t total = 0;
    for (const auto& [key, count] : counts) {
        total = util::checked_add(total, count);
        pairs.emplace_back(&key, count);
    }

    const python::linecache::LineCacher linecacher;
    std::vector<std::string> lines;
    for (const auto& [key, count] : memory::filter_to_useful_callstacks(pairs, total)) {
        const Callstack cleaned = cleaner.cleanup(key->stack());
        std::string line = cleaned.as_string(to_be_post_processed, functions, ";", linecacher);
        fmt::format_to(std::back_inserter(line), ";{} {}", get_extended_name(key->status), count);
        lines.push_back(std::move(line));
    }
    return lines;
}

Result<std::string> render_runtime_flamegraph(std::span<const std::string> lines, bool reversed) {
    std::string svg = QUORVEX_TRY(flamegraph::get_flamegraph_with_options(
        lines, true, runtime_options(reversed), kRuntimeSubtitle));
    return add_style_block(std::move(svg));
}

Result<std::string> render_runtime_flamegraph(const CallstackCounts& counts, bool reversed,
                                              const ReadFunctionLocations& functions,
                                              const memory::CallstackCleaner& cleaner) {
    return render_runtime_flamegraph(runtime_lines(counts, true, functions, cleaner), reversed);
}

Status dump_flamegraphs(const CallstackCounts& counts, vrk_crypt::Archiver& archiver,
                        const ReadFunctionLocations& functions,
                        const memory::CallstackCleaner& cleaner) {
    // Lines joined by "\n", with no line end after the last.
    const std::vector<std::string> profile_lines = runtime_lines(counts, false, functions, cleaner);
    size_t size = profile_lines.size();
    for (const std::string& line : profile_lines) size += line.size();
    std::string profile;
    profile.reserve(size);
    bool first = true;
    for (const std::string& line : profile_lines) {
        if (!first) profile += '\n';
        profile += line;
        first = false;
    }
    QUORVEX_TRY(archiver.add_file("performance.prof", profile));

    // Both pictures draw the same lines (the counts do not change meanwhile): their text, a
    // source-line look-up per frame, is made once for both.
    const std::vector<std::string> lines = runtime_lines(counts, true, functions, cleaner);
    {
        const std::string normal = QUORVEX_TRY(render_runtime_flamegraph(lines, false));
        QUORVEX_TRY(archiver.add_file("performance.svg", normal));
    }
    const std::string reversed = QUORVEX_TRY(render_runtime_flamegraph(lines, true));
    QUORVEX_TRY(archiver.add_file("performance-reversed.svg", reversed));
    return {};
}

}  // namespace quorvex::performance::report
