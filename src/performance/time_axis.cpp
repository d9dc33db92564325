/*
 * Builds the report's time axis as one self-contained SVG string. `dump_timeline_axis` makes
 * eleven labels at tenths of the job's length with `elapsed_ms_to_string`, stores them and the
 * length in a `TimeAxis`, and `render` writes the document. The embedded script works only on what
 * `render` wrote: the axis line as the first path, then one tick path and one text per label, and
 * `totalMs`. `process_header` separately makes a process's section title, e.g. pid 42 gives
 * "Process 42".
 */
#include "performance/time_axis.h"

#include <fmt/format.h>

#include <iterator>

#include "util/checked.h"

namespace quorvex::performance::report {

ProcessHeader process_header(uint64_t pid) { return ProcessHeader{fmt::format("Process {}", pid)}; }

// The format follows `total_ms`, not the value, so every label of one axis shares it. For example,
// a 90,000 ms job labels 27,000 ms as "0m 27s", while a 30,000 ms job labels 3,000 ms as "3.000s".
std::string elapsed_ms_to_string(uint64_t value_ms, uint64_t total_ms) {
    // Both bounds are inclusive: a job of exactly 60,000 ms ends at "60.000s", not "1m 0s".
    if (total_ms <= 60'000) {
        return fmt::format("{}.{:03}s", value_ms / 1000, value_ms % 1000);
    }
    if (total_ms <= 3'600'000) {
        uint64_t seconds = value_ms / 1000;
        return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    }
    // Seconds are truncated, not rounded: 5,459,000 ms is "1h 30m".
    uint64_t minutes = value_ms / 60'000;
    return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

std::string TimeAxis::render() const {
    // This is the axis line's height from the top: 36 with the default margin. Ticks rise 10 units
    // from it and labels sit at 24, inside the viewBox height of 30 + 2 × 10.
    const size_t y = margin + 26;
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                   "<svg id=\"svg\" width=\"100%\" height=\"100%\" viewBox=\"0 0 {} {}\" "
                   "xmlns=\"http://www.w3.org/2000/svg\">\n",
                   width, height + 2 * margin);
    out +=
        "<style type=\"text/css\"><![CDATA[\n"
        "text { font-size: 14px; font-family: \"monospace\"; fill: #000000; }\n"
        "svg { background-color: #fcfcfc; }\n"
        "]]></style>\n"
        "<script type=\"text/ecmascript\"><![CDATA[\n"
        "// Make sure font size doesn't change even as the SVG scales.\n"
        "var fontSize = 14;\n"
        "function fixFontSize() {\n"
        "    var w = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
        "    fontSize = Math.round((1200 / w) * 14);\n"
        "    var texts = document.getElementsByTagName(\"text\");\n"
        "    for (var i = 0; i < texts.length; i++) {\n"
        "        texts[i].style.fontSize = fontSize + \"px\";\n"
        "    }\n"
        "    thinLabels();\n"
        "}\n"
        "window.addEventListener(\"load\", fixFontSize);\n"
        "window.addEventListener(\"resize\", fixFontSize);\n";
    // In a narrow window, or with the longer labels of a zoomed range, eleven labels do not fit
    // side by side: only every second, fifth or tenth is shown then (both ends are), as few
    // hidden as keep half a character between any two shown, and the ticks of the hidden ones are
    // drawn half as high. Where not even the two ends fit, the first label alone is shown.
    out +=
        "function thinLabels() {\n"
        "    var texts = document.getElementsByTagName(\"text\");\n"
        "    var ticks = document.getElementsByTagName(\"path\");\n"
        "    var n = texts.length, spans = [];\n"
        "    if (n === 0 || ticks.length !== n + 1) return;\n"
        "    for (var i = 0; i < n; i++) {\n"
        "        var box = texts[i].getBBox();\n"
        "        spans.push([box.x, box.x + box.width]);\n"
        "    }\n"
        "    var gap = fontSize / 2, steps = [1, 2, 5, 10, n], step = n;\n"
        "    for (var s = 0; s < steps.length; s++) {\n"
        "        if ((n - 1) % steps[s] !== 0 && steps[s] !== n) continue;\n"
        "        var fits = true;\n"
        "        for (var j = steps[s]; j < n; j += steps[s]) {\n"
        "            if (spans[j][0] < spans[j - steps[s]][1] + gap) fits = false;\n"
        "        }\n"
        "        if (fits) { step = steps[s]; break; }\n"
        "    }\n"
        "    for (var k = 0; k < n; k++) {\n"
        "        var shown = k % step === 0;\n"
        "        texts[k].style.visibility = shown ? \"\" : \"hidden\";\n"
        "        var tick = ticks[k + 1];\n"
        "        if (!tick.hasAttribute(\"data-d\")) tick.setAttribute(\"data-d\", "
        "tick.getAttribute(\"d\"));\n"
        "        var d = tick.getAttribute(\"data-d\").split(\" \");\n"
        "        if (!shown) d[5] = String((Number(d[2]) + Number(d[5])) / 2);\n"
        "        tick.setAttribute(\"d\", d.join(\" \"));\n"
        "    }\n"
        "}\n";
    // `showRange` turns a zoom in percent into milliseconds from this value. For example, totalMs
    // 120000 with range [25, 50] gives from 30000 and length 30000, so the labels read "30.000s",
    // "33.000s" and so on.
    fmt::format_to(it, "var totalMs = {};\n", total_ms);
    // The labels of a zoomed range use the format its length calls for (the same three formats
    // as the job's), so that ticks a fraction of a second apart still differ.
    out +=
        "var writtenLabels = null;\n"
        "function elapsedText(ms, lengthMs) {\n"
        "    if (lengthMs <= 60000) {\n"
        "        var thousandths = String(ms % 1000);\n"
        "        while (thousandths.length < 3) thousandths = \"0\" + thousandths;\n"
        "        return Math.floor(ms / 1000) + \".\" + thousandths + \"s\";\n"
        "    }\n"
        "    if (lengthMs <= 3600000) {\n"
        "        var s = Math.floor(ms / 1000);\n"
        "        return Math.floor(s / 60) + \"m \" + (s % 60) + \"s\";\n"
        "    }\n"
        "    var m = Math.floor(ms / 60000);\n"
        "    return Math.floor(m / 60) + \"h \" + (m % 60) + \"m\";\n"
        "}\n"
        "function showRange(start, end) {\n"
        "    var texts = document.getElementsByTagName(\"text\");\n"
        "    if (writtenLabels === null) {\n"
        "        writtenLabels = [];\n"
        "        for (var i = 0; i < texts.length; i++) writtenLabels.push(texts[i].textContent);\n"
        "    }\n"
        "    var whole = start === 0 && end === 100;\n"
        "    var from = Math.floor(totalMs * start / 100);\n"
        "    var length = Math.floor(totalMs * end / 100) - from;\n"
        "    for (var j = 0; j < texts.length; j++) {\n"
        "        texts[j].textContent = whole ? writtenLabels[j] :\n"
        "            elapsedText(from + Math.floor(length * j / (texts.length - 1)), length);\n"
        "    }\n"
        "    thinLabels();\n"
        "}\n"
        "window.addEventListener(\"message\", function (event) {\n"
        "    var range = event.data && event.data.quorvexTimelineRange;\n"
        "    if (!range || typeof range.length !== \"number\" || range.length !== 2) return;\n"
        "    var start = Number(range[0]), end = Number(range[1]);\n"
        "    if (!(start >= 0 && start < end && end <= 100)) return;\n"
        "    showRange(start, end);\n"
        "});\n"
        "]]></script>\n";
    // This must stay the first path: `thinLabels` takes `ticks[k + 1]` as label k's tick and gives
    // up unless there is exactly one path more than texts.
    fmt::format_to(it,
                   "<path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\" d=\"M 0 {} L {} {}\" "
                   "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\"/>\n",
                   y, width - 1, y);
    // With width 1200, tick i sits at 120 × i, except that the eleventh is pulled back to 1199 so
    // it ends inside the viewBox like the axis line, which stops at width − 1.
    for (size_t i = 0; i < labels.size(); ++i) {
        const size_t x = (i * width) / 10 - i / 10;
        // The end labels are anchored at their own edge so they do not run past the SVG's sides.
        // Only index 10 gets "end", which assumes the usual eleven labels.
        const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
        // Each tick's `d` is written as "M x y L x y-10". The script splits it on spaces and reads
        // token 2 as the base and token 5 as the top, so this spacing must be kept. Labels go
        // through `escape_markup` because they are placed as XML text.
        fmt::format_to(it,
                       "<path stroke=\"#000000\" stroke-width=\"1\" d=\"M {} {} L {} {}\" "
                       "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\"/>\n"
                       "<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">\n {}\n</text>\n",
                       x, y, x, y - 10, x, y - 12, anchor, escape_markup(labels[i]));
    }
    out += "</svg>\n";
    return out;
}

// Nothing here fails; the string is always returned as a success.
Result<std::string> dump_timeline_axis(uint64_t total_ms) {
    TimeAxis axis;
    axis.total_ms = total_ms;
    axis.labels.reserve(11);
    // `saturating_mul` keeps i × `total_ms` from wrapping before the division by 10. Tiny jobs can
    // repeat labels: with 5 ms, tenths truncate to 0, 0, 1, 1, 2, …, 5.
    for (uint64_t i = 0; i <= 10; ++i) {
        axis.labels.push_back(
            elapsed_ms_to_string(util::saturating_mul(total_ms, i) / 10, total_ms));
    }
    return axis.render();
}

}  // namespace quorvex::performance::report
