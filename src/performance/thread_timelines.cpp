/*
 * Turns the call-stack timeline into one flame-chart SVG per thread and one status chart per
 * process for its remaining threads. Each file goes to the archiver, and the page elements are
 * gathered per process. thread_timeline_lines folds each slot into a line of call stack, state
 * leaf label and width in milliseconds. The flamegraph renderer draws those lines with
 * timeline_options, and its doubled closing tag is replaced by extra_content_for_timeline_svg. The
 * native-thread charts then join the same groups, which are flattened behind one process header
 * each.
 */
#include "performance/thread_timelines.h"

#include <fmt/format.h>

#include <limits>

#include "flamegraph/flamegraph_svg.h"
#include "flamegraph/render_options.h"
#include "performance/status_presentation.h"
#include "python/linecache.h"
#include "util/checked.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex::performance::report {

namespace {

// Milliseconds per unit of period and of partial_slices: a period of 4 gives slots of 188 ms.
constexpr uint64_t TICK_MS = 47;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

flamegraph::render::Options timeline_options() {
    flamegraph::render::Options options;
    options.title = "";
    options.count_name = "ms";
    options.font_size = 16;
    options.font_type = "monospace";
    options.frame_height = 22;
    options.color_diffusion = true;
    options.direction = flamegraph::render::Direction::Inverted;
    options.no_sort = true;
    options.flame_chart = true;
    options.background = flamegraph::render::FlatBackground{{252, 252, 252}};
    // Without the attributes the state frames are only uncoloured; that is no reason to fail.
    if (auto attributes = flamegraph::render::parse_frame_attributes(frame_attributes_text())) {
        options.frame_attributes = std::move(*attributes);
    }
    return options;
}

}  // namespace

// The colours come from get_css_color, so the waiting and running classes named in
// frame_attributes_text get get_color's colours.
const std::string& extra_content_for_timeline_svg() {
    // Built once, also when first used by two threads at once; never destroyed.
    static const std::string* const text = new std::string(
        "\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: " +
        get_css_color(ThreadStatus::Waiting) +
        "; }\n.dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
        ".running-frame rect { fill: " +
        get_css_color(ThreadStatus::Running) +
        "; }\n#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, "
        "max(100% - 10px, 10px) 100%, 0% 100%); }\n#title { font-size: 18px !important; }\n"
        "</style>"
        "\n<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() "
        "functionality:\nfunction zoom(obj) {}\n]]></script>\n</svg>\n");
    return *text;
}

std::vector<std::string> thread_timeline_lines(const timeline::Slots<CallstackWithStatus>& slots,
                                               uint64_t slot_ms, uint64_t last_slot_ms,
                                               const memory::ReadFunctionLocations& functions,
                                               const memory::CallstackCleaner& cleaner) {
    // This overload builds a fresh cacher for each call, so nothing is cached from one call to the
    // next.
    return thread_timeline_lines(slots, slot_ms, last_slot_ms, functions, cleaner,
                                 python::linecache::LineCacher());
}

std::vector<std::string> thread_timeline_lines(const timeline::Slots<CallstackWithStatus>& slots,
                                               uint64_t slot_ms, uint64_t last_slot_ms,
                                               const memory::ReadFunctionLocations& functions,
                                               const memory::CallstackCleaner& cleaner,
                                               const memory::SourceLines& source_lines) {
    std::vector<std::string> lines;
    lines.reserve(slots.size());
    // The width of the next line: the last slot, drawn first, may be shorter.
    auto ms = [&] { return lines.empty() ? last_slot_ms : slot_ms; };
    // In this reversed order, the dead count covers the slots after the stored items and is
    // written first. The unstarted count covers the slots before them and is written last.
    for (uint32_t i = 0; i < slots.dead; ++i) {
        lines.push_back(fmt::format("{} {}", STATUS_DEAD, ms()));
    }
    for (auto slot = slots.items.rbegin(); slot != slots.items.rend(); ++slot) {
        if (slot->is_unstarted()) {
            lines.push_back(fmt::format("{} {}", STATUS_UNSTARTED, ms()));
        } else if (slot->is_dead()) {
            lines.push_back(fmt::format("{} {}", STATUS_DEAD, ms()));
        } else {
            const CallstackWithStatus::Sampled& sampled = *slot->as_sampled();
            // A sampled slot without a call stack is folded from an empty Callstack. The state's
            // leaf label is always appended as the last frame.
            const Callstack cleaned =
                sampled.callstack ? cleaner.cleanup(*sampled.callstack) : Callstack();
            std::string text = cleaned.as_string(true, functions, ";", source_lines);
            lines.push_back(fmt::format("{};{} {}", text, get_extended_name(sampled.status), ms()));
        }
    }
    for (uint32_t i = 0; i < slots.unstarted; ++i) {
        lines.push_back(fmt::format("{} {}", STATUS_UNSTARTED, ms()));
    }
    return lines;
}

std::string other_threads_title(uint64_t count) {
    // A count of 1 gives "1 other thread (...)"; 0 and every larger count take the plural.
    return fmt::format("{} other {} (not drawn one by one), summed", count,
                       count == 1 ? "thread" : "threads");
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(
    CallstackTimeline callstacks, NativeThreadTimeline native_threads,
    vrk_crypt::Archiver& archiver, const memory::ReadFunctionLocations& functions,
    const memory::CallstackCleaner& cleaner) {
    // A mismatch breaks the precondition and panics, printing both the period and the
    // partial-slice pair.
    if (callstacks.period != native_threads.period ||
        callstacks.partial_slices != native_threads.partial_slices) {
        panicf("assertion `left == right` failed\n  left: {} ({})\n right: {} ({})",
               callstacks.period, callstacks.partial_slices, native_threads.period,
               native_threads.partial_slices);
    }
    // Saturating products keep a huge period from wrapping. A partial_slices of 0 means the last
    // slot is a full one.
    const uint64_t slot_ms = util::saturating_mul(TICK_MS, callstacks.period);
    const uint64_t last_slot_ms = callstacks.partial_slices == 0
                                      ? slot_ms
                                      : util::saturating_mul(TICK_MS, callstacks.partial_slices);

    uint64_t thread_number = 0;
    TimelineGroups groups;
    const flamegraph::render::Options options = timeline_options();
    // One cacher for every thread: each source file is read under the interpreter lock once.
    const python::linecache::LineCacher linecacher;
    for (const auto& [key, slots] : callstacks.samples) {
        // Threads are numbered from 1 in iteration order for the file names, while the title shows
        // the thread's own id.
        thread_number = util::saturating_add(thread_number, 1);
        const auto& [pid, thread] = key;
        std::string title = fmt::format("Thread {} timeline", thread.value);
        std::string path = fmt::format("performance/thread-{}.svg", thread_number);

        // The same options and line cacher serve every thread. A rendering failure ends the dump,
        // with context added.
        std::string svg = QUORVEX_TRY_CONTEXT(
            flamegraph::get_flamegraph_with_options(
                thread_timeline_lines(slots, slot_ms, last_slot_ms, functions, cleaner, linecacher),
                true, options, std::nullopt),
            "Failed to generate callstack timeline");
        // Only valid UTF-8 output is patched; otherwise the renderer's SVG is stored as it came.
        // The doubled closing tag marks where the style and script go in.
        if (is_valid_utf8(svg)) {
            QUORVEX_DEBUG_ASSERT(svg.find("</svg></svg>") != std::string::npos,
                                 "assertion failed: svg.contains(\"</svg></svg>\")");
            replace_all(svg, "</svg></svg>", extra_content_for_timeline_svg());
            replace_all(svg, "font-family:\"monospace\";", "font-family:monospace;");
        }
        QUORVEX_TRY(archiver.add_file(path, svg));

        // A process's group is created by its first element, and later elements append to it.
        auto [group, inserted] = groups.try_emplace(pid.value);
        group.value().push_back(ThreadTimeline{std::move(title), std::move(path)});
    }

    for (auto it = callstacks.others.begin(); it != callstacks.others.end(); ++it) {
        const uint64_t pid = it->first.value;
        OtherThreads& others = it.value();
        // A process with no slots of other threads gets no chart.
        if (others.slots.size() == 0) continue;
        const std::string title = other_threads_title(others.count);
        // The file is named by process id, so each process has at most one such chart.
        const std::string path = fmt::format("performance/other-threads-{}.svg", pid);
        std::string svg = QUORVEX_TRY_CONTEXT(
            NativeThreadStatusCountTimeline::make(others.slots.expand(), title).to_svg(),
            "Failed to generate other threads' chart");
        QUORVEX_TRY(archiver.add_file(path, svg));
        auto [group, inserted] = groups.try_emplace(pid);
        group.value().push_back(NativeThreadChart{title, path});
    }

    // Native-thread charts are added to the same groups, so they fall under the same process
    // headers.
    QUORVEX_TRY(dump_native_thread_charts(std::move(native_threads), archiver, functions, groups));

    // Reserves room for one header per group plus all of the elements.
    size_t count = groups.size();
    for (const auto& [pid, elements] : groups) count += elements.size();
    std::vector<TimelineHTMLElement> result;
    result.reserve(count);
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        // Each group is led by its process header, and its elements are moved rather than copied.
        result.push_back(process_header(it->first));
        for (auto& element : it.value()) result.push_back(std::move(element));
    }
    return result;
}

}  // namespace quorvex::performance::report
