/*
 * Builds the report as a single HTML page. ReportTemplate::render writes, in order, the head
 * template, the inlined stylesheet and scripts, and the introduction with markup-escaped job
 * fields. It then adds two performance flame-graph blocks, the memory section with two more, and
 * the timeline section with one entry per element of `timelines`. The closing scripts come last
 * and also close body and html. Pictures are referenced by relative paths such as
 * "performance.svg" and "performance/timeline_axis.svg", so those files must sit at those paths
 * beside the page. The zoom script depends on ids and class names shared across these fragments:
 * timelineView, timelineSlider, timeline-headline and svg-container.
 */
#include "report/report_page.h"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>
#include <variant>

#include "report/vendored_assets.h"
#include "tracker/state_thread.h"
#include "util/html_escape.h"

namespace quorvex::report {

namespace {

using performance::report::NativeThreadChart;
using performance::report::ProcessHeader;
using performance::report::ThreadTimeline;
using util::escape_markup;

// Everything in <head> that comes before the framework: the page's own style and the two
// functions the flame-graph blocks use. `{title}` is the only substitution.
constexpr std::string_view kHeadStart = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body {{
    font-family: 'Helvetica Neue', 'Arial Nova', Helvetica, Arial, sans-serif !important;
    line-height: 1.4 !important;
    font-size: 18px !important;
}}
summary {{ text-decoration: underline; }}
details {{ cursor: pointer; }}
h1, h2, h3 {{ margin-top: 2rem !important; }}
.svg-container {{ resize: vertical; overflow-y: auto; height: fit-content; }}
.svg-container-2 {{ padding: 10px; }}
.slider-handle {{ box-shadow: 1px 1px 2px #666666; }}
.timeline-headline {{
    position: relative;
    margin-bottom: 10px;
    padding-bottom: 0px;
    margin-left: 10px;
}}
</style>
<script>
// Shows one picture full screen; its height is put back once the browser has answered.
function fullScreen(id) {{
    var element = document.querySelector(id);
    if (element === null) {{
        return;
    }}
    var previousHeight = element.style.height;
    element.style.height = "100%";
    var restore = function () {{
        element.style.height = previousHeight;
    }};
    var request = element.requestFullscreen || element.webkitRequestFullscreen ||
        element.mozRequestFullScreen || element.msRequestFullscreen;
    if (!request) {{
        restore();
        return;
    }}
    var result = request.call(element);
    if (result && typeof result.then === "function") {{
        result.then(restore, restore);
    }} else {{
        restore();
    }}
}}

// A timeline can be made smaller by dragging its corner, never taller than its picture. The
// picture's height is known only once it has loaded, which may be after the page has: the limit
// is its content's height (not the box's, which an earlier limit may have cut), set again
// whenever a picture loads.
function loaded() {{
    var containers = document.getElementsByClassName("svg-container");
    for (var i = 0; i < containers.length; i++) {{
        containers[i].style.maxHeight = containers[i].scrollHeight + "px";
    }}
}}
window.addEventListener("load", loaded);
document.addEventListener("load", function (event) {{
    if (event.target && event.target.tagName === "OBJECT") {{
        loaded();
    }}
}}, true);
setTimeout(loaded, 1000);
</script>
)html";

// Sections 2 to 6, up to the memory flame graphs.
constexpr std::string_view kIntroduction = R"html(<div class="grid-container">
<h1>Quorvex Performance + Memory Profiling</h1>

<div class="callout primary">
<p><b>Need help, or does something look wrong?</b>
<a href="{documentation}">Read the documentation</a>, or <a href="{contact}">email me</a>:
questions, bug reports and ideas are all welcome.</p>
</div>

<h2>Job and system info</h2>
<p><b>Quorvex version:</b> {version} <span id="latestQuorvexVersion" style="color: #ee1111;" data-current-version="{version}"></span></p>
<p><b>Job ID:</b> <code>{job_id}</code></p>
<details>
<summary>More details</summary>
<p><b>Job started:</b> {started}</p>
<p><b>Job finished:</b> {finished}</p>
<p><b>Command:</b> <code>{command}</code></p>
<p><b>Hostname:</b> {hostname}</p>
<p><b>Python version:</b> {python_version}</p>
<p><b>OS:</b> {os}</p>
<p><b>Available CPUs:</b> {cpus} <small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, and cgroups/containers)</small></p>
</details>

<h2>Runtime performance: combined flamegraph</h2>
<p>To understand concurrency and order of execution, see the timeline later in the report.</p>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph combines the samples of all the threads shown in the timeline below. The wider a
frame, the bigger its share of the job's runtime. The order from left to right carries no
meaning.</p>
<p>For jobs with several threads or processes the timeline is the better view: every extra thread
that mostly waits takes a share of this graph and makes the others look smaller.</p>
</details>
)html";

// Every template here is an fmt format string. Literal braces in the CSS and scripts are doubled,
// and each named field needs a matching fmt::arg in render.
constexpr std::string_view kMemoryIntroduction = R"html(
<h2>Memory profiling: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph shows the memory that was allocated at the moment of peak memory usage. The wider
and redder a frame, the more memory it allocated; 100% width is all the tracked memory. The order
from left to right carries no meaning.</p>
<p>The first graph is the normal call graph, with the outermost function at the top. The second is
reversed: the functions that allocated are at the top, and every call of one function from many
places is merged into one frame.</p>
<p><a href="{articles}">Read articles on reducing memory usage</a>.</p>
</details>
<details>
<summary>Known limitations</summary>
<p>Allocations made by OpenBLAS (used by NumPy, for example) are left out, because they tend to be
misleading. <a href="{limitations}">Read more about the limitations</a>.</p>
</details>
)html";

// The final `</div>` closes the grid-container opened in kIntroduction, so the timeline header
// that follows is laid out at full width, outside the grid.
constexpr std::string_view kTimelineIntroduction = R"html(
<h2>Runtime performance: per-thread timeline</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>Time runs from left to right, with one graph per thread. Each graph shows the call stack of the
code that was running, and at the bottom whether the thread was using the CPU or waiting. Waiting
covers sleeping, locks and queues, and reading from files and the network.</p>
<p>The job is shown with about 500 to 1000 samples spread evenly over its runtime; each sample
stands for about 47 ms of one live thread. Every stack ends with "CPU" or "Waiting".</p>
<p><a href="{articles}">Read articles on reducing runtime</a>.</p>
</details>
<details>
<summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
</div>
)html";

// Section 8's head: the sticky time axis and the range slider.
constexpr std::string_view kTimelineHeader = R"html(
<div style="width: 100%; background: #fcfcfc;">
<div style="position: sticky; top: 0; z-index: 1; background: #fcfcfc;">
<div style="padding-left: 10px; padding-right: 10px;">
<object type="image/svg+xml" data="performance/timeline_axis.svg" style="width: 100%;"></object>
</div>
<div style="padding-left: 10px; padding-right: 10px;">
<div class="slider" id="timelineSlider" data-slider data-initial-start="0" data-initial-end="100">
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-controls="timelineStartPercentage"></span>
<span class="slider-fill" data-slider-fill></span>
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-controls="timelineEndPercentage"></span>
<input type="hidden" id="timelineStartPercentage">
<input type="hidden" id="timelineEndPercentage">
</div>
</div>
</div>
<div style="overflow-x: hidden;">
<div id="timelineView" style="position: relative;">)html";

// Closes the three divs that kTimelineHeader leaves open: #timelineView, its overflow-hidden
// wrapper and the outer full-width box. The sticky axis box and the slider boxes are closed inside
// the header itself.
constexpr std::string_view kTimelineEnd = R"html(</div>
</div>
</div>
)html";

// Section 9: the release check and the slider. The release check treats the answer as text
// only (textContent), never as markup, and gives up silently when there is no network.
constexpr std::string_view kScripts = R"html(
<script>
(function () {{
    var span = document.getElementById("latestQuorvexVersion");
    if (span === null || typeof fetch !== "function") {{
        return;
    }}
    var current = span.getAttribute("data-current-version");
    fetch("{package_index}")
        .then(function (response) {{
            if (!response.ok) {{
                throw new Error("no release information");
            }}
            return response.json();
        }})
        .then(function (data) {{
            var latest = data && data.info && data.info.version;
            if (typeof latest !== "string" || latest === current) {{
                return;
            }}
            span.textContent = "(Out-of-date; ";
            var link = document.createElement("a");
            link.href = "{release_notes}";
            link.textContent = "latest version is " + latest;
            span.appendChild(link);
            span.appendChild(document.createTextNode(")"));
        }})
        .catch(function () {{}});
}})();
</script>
<script>
// Zooms the timelines to the slider's range: the view is made wider than its window and shifted
// left, and the headings are shifted back so that they stay in sight. Every timeline draws its
// frames between margins of 10px on both sides, as wide as the view is; the axis above is drawn
// across its own box, 10px in from the window on both sides. So that a moment is at the same
// place in both, the part between the margins is what grows: the view is (100% - 20px) / span +
// 20px wide. The axis is then told which part of the job is in view, and labels it; so is every
// timeline, which puts its labels and its search button in that part.
var timelineRange = [0, 100];
function timelineAxis() {{
    return document.querySelector('object[data="performance/timeline_axis.svg"]');
}}
function timelinePictures() {{
    var pictures = [timelineAxis()];
    var objects = document.querySelectorAll("#timelineView object");
    for (var i = 0; i < objects.length; i++) {{
        pictures.push(objects[i]);
    }}
    return pictures;
}}
function showTimelineRange() {{
    var pictures = timelinePictures();
    for (var i = 0; i < pictures.length; i++) {{
        if (pictures[i] !== null && pictures[i].contentWindow) {{
            pictures[i].contentWindow.postMessage({{quorvexTimelineRange: timelineRange}}, "*");
        }}
    }}
}}
function timelineSliderMoved() {{
    var start = parseFloat(document.getElementById("timelineStartPercentage").value);
    var end = parseFloat(document.getElementById("timelineEndPercentage").value);
    var span = (end - start) / 100;
    // Both handles on one spot would make the view infinitely wide: keep the last zoom.
    if (!isFinite(start) || !isFinite(end) || !(span > 0) || start < 0 || end > 100) {{
        return;
    }}
    var view = document.getElementById("timelineView");
    view.style.width = "calc((100% - 20px) * " + (1 / span) + " + 20px)";
    view.style.left = "calc((100% - 20px) * " + (-start / 100 / span) + ")";
    // A heading's 100% is the view's width, so this undoes the view's shift.
    var headlines = document.getElementsByClassName("timeline-headline");
    for (var i = 0; i < headlines.length; i++) {{
        headlines[i].style.left = "calc((100% - 20px) * " + (start / 100) + ")";
    }}
    timelineRange = [start, end];
    showTimelineRange();
}}
$(document).ready(function () {{
    $(document).foundation();
    $("#timelineSlider").on("moved.zf.slider", timelineSliderMoved);
    // A picture that loads after a zoom is told about it too.
    var pictures = timelinePictures();
    for (var i = 0; i < pictures.length; i++) {{
        if (pictures[i] !== null) {{
            pictures[i].addEventListener("load", showTimelineRange);
        }}
    }}
}});
</script>
</body>
</html>
)html";

// One flame-graph block: its picture, a full-screen button and a link that opens the picture on
// its own.
void append_flamegraph_block(std::string& out, std::string_view name, std::string_view title,
                             bool open) {
    // For "peak-memory" the id is "peak-memory-svg" and the file is "peak-memory.svg". The button
    // calls fullScreen('#peak-memory-svg'), which the head script resolves with querySelector. So
    // `name` must be usable as part of a CSS id selector and contain no quote.
    const std::string id = std::string(name) + "-svg";
    const std::string file = std::string(name) + ".svg";
    const std::string full_screen = "fullScreen('#" + id + "')";
    // The onclick text is markup-escaped because it sits inside an attribute; the browser
    // unescapes it before running it. `open` adds the attribute that starts the block expanded,
    // and the trailing breaks space one block from the next.
    fmt::format_to(std::back_inserter(out),
                   "\n<details{}>\n"
                   "<summary><b>{}</b></summary>\n"
                   "<p style=\"text-align: center;\">"
                   "<button class=\"button\" type=\"button\" onclick=\"{}\">Full screen</button>"
                   " · "
                   "<a class=\"button\" href=\"{}\" target=\"_blank\" rel=\"noopener\">Open in new "
                   "window</a></p>\n"
                   "<div><object type=\"image/svg+xml\" id=\"{}\" data=\"{}\" "
                   "style=\"width: 100%;\"></object></div>\n"
                   "</details>\n"
                   "<br><br><br>\n",
                   open ? " open" : "", escape_markup(title), escape_markup(full_screen),
                   escape_markup(file), escape_markup(id), escape_markup(file));
}

// Both heading kinds get the timeline-headline class, so the zoom script shifts them back into
// sight. A thread timeline is an SVG object inside an svg-container: it can be resized, loaded()
// caps its height, and it receives the slider range. A native-thread chart is a plain image in
// svg-container-2, capped at 288px. The script's query for "#timelineView object" does not find
// it, so it is never told the range.
void append_timeline_entry(std::string& out,
                           const performance::report::TimelineHTMLElement& entry) {
    auto it = std::back_inserter(out);
    std::visit(
        [&](const auto& element) {
            using T = std::decay_t<decltype(element)>;
            // `if constexpr` picks one branch per variant alternative at compile time, so each
            // branch may use members only that alternative has.
            if constexpr (std::is_same_v<T, ProcessHeader>) {
                fmt::format_to(it, "\n<hr>\n<h4 class=\"timeline-headline\">{}</h4>",
                               escape_markup(element.title));
            } else if constexpr (std::is_same_v<T, ThreadTimeline>) {
                fmt::format_to(it,
                               "\n<h5 class=\"timeline-headline\">{}</h5>\n"
                               "<div class=\"svg-container\"><object type=\"image/svg+xml\" "
                               "data=\"{}\" style=\"width: 100%;\"></object></div>\n<hr>",
                               escape_markup(element.title), escape_markup(element.path));
            } else {
                // Adding an alternative to TimelineHTMLElement without its own branch here makes
                // this assertion fail at compile time, instead of formatting it as a native chart.
                static_assert(std::is_same_v<T, NativeThreadChart>);
                fmt::format_to(it,
                               "\n<h5 class=\"timeline-headline\">{}</h5>\n"
                               "<div class=\"svg-container-2\"><img src=\"{}\" alt=\"{}\" "
                               "style=\"width: 100%; max-height: 288px;\"></div>\n<hr>",
                               escape_markup(element.title), escape_markup(element.path),
                               escape_markup(element.title));
            }
        },
        entry);
}

}  // namespace

std::string ReportTemplate::render() const {
    const std::string_view css = foundation_css();
    const std::string_view jquery = jquery_js();
    const std::string_view foundation = foundation_js();

    std::string out;
    // The reservation covers the three assets plus 16384 bytes for templates and fields plus 256
    // bytes per timeline entry; for example, 100 entries add 25,600 bytes. It only avoids
    // regrowth, and a low guess just lets the string grow.
    out.reserve(css.size() + jquery.size() + foundation.size() + 16384 + 256 * timelines.size());
    // The back_inserter holds the string itself, not a position in it, so it stays valid while the
    // `out +=` lines and the append helpers grow `out` between its uses. All of them append in
    // program order.
    auto it = std::back_inserter(out);

    // kHeadStart also defines fullScreen, used by the flame-graph buttons, and loaded, which caps
    // each svg-container at its content height whenever a picture loads. The finished time,
    // escaped, goes into the title.
    fmt::format_to(it, kHeadStart,
                   fmt::arg("title", escape_markup("Quorvex Profiling Report (" + finished + ")")));
    // The framework, inline: the page needs nothing from the network to look right and work.
    out += "<style>\n";
    // The assets are inserted unescaped inside style and script elements, so none of them may
    // contain its element's closing tag. Otherwise the page would end the element there.
    out += css;
    out += "\n</style>\n<script>\n";
    // jQuery comes before the framework script, and both come before kScripts, which calls
    // `$(document).foundation()` and binds the slider through `$`.
    out += jquery;
    out += "\n</script>\n<script>\n";
    out += foundation;
    out += "\n</script>\n</head>\n<body>\n";

    // The address becomes a mailto link and is escaped like every other attribute value.
    const std::string contact = "mailto:" + std::string(tracker::BUG_REPORT_ADDRESS);
    fmt::format_to(
        it, kIntroduction, fmt::arg("documentation", escape_markup(DOCUMENTATION_URL)),
        fmt::arg("contact", escape_markup(contact)), fmt::arg("version", escape_markup(version)),
        fmt::arg("job_id", escape_markup(job_id)), fmt::arg("started", escape_markup(started)),
        fmt::arg("finished", escape_markup(finished)), fmt::arg("command", escape_markup(command)),
        fmt::arg("hostname", escape_markup(hostname)),
        fmt::arg("python_version", escape_markup(python_version)),
        fmt::arg("os", escape_markup(os)), fmt::arg("cpus", cpus));
    // These names fix the SVG file names the page expects beside it: performance.svg and
    // performance-reversed.svg. The combined graph starts expanded and the reversed one collapsed.
    append_flamegraph_block(out, "performance", "Combined threads flamegraph", true);
    append_flamegraph_block(out, "performance-reversed", "Reversed threads flamegraph", false);

    // Both links are fragments of the documentation URL, escaped because they go into href
    // attributes.
    const std::string memory_articles = std::string(DOCUMENTATION_URL) + "#reducing-memory-usage";
    const std::string limitations = std::string(DOCUMENTATION_URL) + "#known-limitations";
    fmt::format_to(it, kMemoryIntroduction, fmt::arg("articles", escape_markup(memory_articles)),
                   fmt::arg("limitations", escape_markup(limitations)));
    // Memory graphs follow the same pattern: peak-memory.svg is shown expanded and
    // peak-memory-reversed.svg collapsed.
    append_flamegraph_block(out, "peak-memory", "Normal memory graph", true);
    append_flamegraph_block(out, "peak-memory-reversed", "Reversed memory graph", false);

    // The runtime-articles link for the timeline introduction, built the same way as the memory
    // links.
    const std::string runtime_articles = std::string(DOCUMENTATION_URL) + "#reducing-runtime";
    fmt::format_to(it, kTimelineIntroduction,
                   fmt::arg("articles", escape_markup(runtime_articles)));

    // Entries must land between the header and kTimelineEnd, inside #timelineView. There, the zoom
    // script's width and shift apply to them and its object query finds their pictures.
    out += kTimelineHeader;
    for (const performance::report::TimelineHTMLElement& entry : timelines) {
        append_timeline_entry(out, entry);
    }
    out += kTimelineEnd;

    // Worked zoom in kScripts: a slider range from 25 to 75 gives span 0.5. The view then becomes
    // (100% - 20px) * 2 + 20px wide and is shifted by (100% - 20px) * -0.5. Headings are moved
    // right by (100% - 20px) * 0.25 of that wider view, which is the same distance as the shift,
    // so they stay in sight. Equal handles give span 0, and the script keeps the previous zoom.
    fmt::format_to(it, kScripts, fmt::arg("package_index", PACKAGE_INDEX_URL),
                   fmt::arg("release_notes", RELEASE_NOTES_URL));
    return out;
}

}  // namespace quorvex::report
