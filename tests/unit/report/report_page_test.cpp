/*
 * Tests how a ReportTemplate renders to HTML. plain_page gives fixed values and no timeline
 * entries; sample_entries adds every kind of entry. Each test renders one template and checks the
 * text with substring searches, regexes and the structure checker. timeline_view_content cuts out
 * the timeline view by counting nested div tags. without_framework strips the inlined framework
 * texts, so checks on the page's own markup cannot match inside them.
 */
#include "report/report_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "performance/keep_libpython.h"
#include "report/html_check.h"
#include "report/vendored_assets.h"

namespace quorvex::report {
namespace {

using performance::report::NativeThreadChart;
using performance::report::ProcessHeader;
using performance::report::ThreadTimeline;
using quorvex::testing::html_structure_errors;

// Every field holds a distinct, plain value, so the order test can find each value once after its
// label. Tests that need timeline entries set them on the copy they get.
ReportTemplate plain_page() {
    return ReportTemplate{
        .command = "python3 train.py --epochs 3",
        .finished = "2024-10-01T12:35:00.000000+00:00",
        .job_id = "job-42",
        .started = "2024-10-01T12:34:00.000000+00:00",
        .timelines = {},
        .python_version = "3.9.18 (main, Oct  1 2024, 10:00:00) [GCC 12.2.0]",
        .os = "Debian GNU/Linux 12 (bookworm) (6.1.0-26-amd64)",
        .hostname = "worker-7",
        .version = "2024.10.0",
        .cpus = 12,
    };
}

// Two processes, the first with two threads and a chart. This gives both heading levels, all three
// entry kinds, and a process header that follows other entries.
std::vector<performance::report::TimelineHTMLElement> sample_entries() {
    return {
        ProcessHeader{"Process 100"},
        ThreadTimeline{"Thread 100 timeline", "performance/thread-1.svg"},
        ThreadTimeline{"Thread 101 timeline", "performance/thread-2.svg"},
        NativeThreadChart{"libopenblas threads", "performance/nativethreads-1.svg"},
        ProcessHeader{"Process 200"},
        ThreadTimeline{"Thread 200 timeline", "performance/thread-3.svg"},
    };
}

// The text between the element with id "timelineView" and its own closing tag.
std::string timeline_view_content(const std::string& page) {
    // The content starts after the '>' that ends the view's opening tag, not after the id
    // attribute itself.
    const size_t id = page.find("id=\"timelineView\"");
    if (id == std::string::npos) return "<no timelineView>";
    const size_t start = page.find('>', id) + 1;
    // depth counts the open divs, including the view's own. Each step takes whichever of the next
    // "<div" or "</div>" comes first. For "<div>a</div>" inside the view, the open raises depth to
    // 2 and the first close lowers it to 1. The view's own close then ends the loop.
    int depth = 1;
    size_t at = start;
    while (depth > 0) {
        const size_t open = page.find("<div", at);
        const size_t close = page.find("</div>", at);
        // A view that never closes returns a marker string instead of scanning on, so the test
        // fails with a readable value.
        if (close == std::string::npos) return "<timelineView not closed>";
        if (open != std::string::npos && open < close) {
            ++depth;
            // Skipping past the four characters of "<div" (or the six of "</div>") keeps the same
            // tag from being found again on the next step.
            at = open + 4;
        } else {
            --depth;
            at = close + 6;
        }
    }
    // at sits just past the close that brought depth to zero, so at - 6 is where that tag begins.
    // For an empty view the first close is at start, and the result is "".
    return page.substr(start, at - 6 - start);
}

// The page without the embedded framework texts, which are not ours to inspect.
std::string without_framework(std::string page) {
    // Only the first occurrence of each text is cut. A text that is not found leaves the page
    // unchanged.
    for (std::string_view asset : {foundation_css(), foundation_js(), jquery_js()}) {
        const size_t at = page.find(asset);
        if (at != std::string::npos) page.erase(at, asset.size());
    }
    return page;
}

// An empty error string from the checker means the page with every entry kind nests and closes its
// tags properly.
TEST(ReportPage, IsWellFormedWithEveryKindOfTimelineEntry) {
    ReportTemplate page = plain_page();
    page.timelines = sample_entries();
    EXPECT_EQ(html_structure_errors(page.render()), "");
}

TEST(ReportPage, TextFromTheProgramNeverBecomesMarkupOrScript) {
    // The hostile text closes a code element, opens a script, and holds each of < > & " and '.
    // escaped is its expected form, with the apostrophe as a hexadecimal reference.
    const std::string hostile = "</code><script>alert(\"x\")</script> & 'q' <b";
    const std::string escaped =
        "&lt;/code&gt;&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#x27;q&#x27; &lt;b";
    // The baseline count of "<script" lets the test require no extra script tag without knowing
    // how many the template has of its own.
    const std::string baseline = plain_page().render();
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        // Searching again from at + 1 counts overlapping matches too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };

    // Each lambda captures nothing, so it converts to the plain function pointer. field only names
    // the case in the failure trace.
    struct Case {
        const char* field;
        void (*set)(ReportTemplate&, const std::string&);
    };
    const Case cases[] = {
        {"command", [](ReportTemplate& p, const std::string& v) { p.command = v; }},
        {"finished", [](ReportTemplate& p, const std::string& v) { p.finished = v; }},
        {"job_id", [](ReportTemplate& p, const std::string& v) { p.job_id = v; }},
        {"started", [](ReportTemplate& p, const std::string& v) { p.started = v; }},
        {"python_version", [](ReportTemplate& p, const std::string& v) { p.python_version = v; }},
        {"os", [](ReportTemplate& p, const std::string& v) { p.os = v; }},
        {"hostname", [](ReportTemplate& p, const std::string& v) { p.hostname = v; }},
        {"version", [](ReportTemplate& p, const std::string& v) { p.version = v; }},
        {"process title",
         [](ReportTemplate& p, const std::string& v) { p.timelines = {ProcessHeader{v}}; }},
        {"thread title",
         [](ReportTemplate& p, const std::string& v) {
             p.timelines = {ThreadTimeline{v, "performance/thread-1.svg"}};
         }},
        {"thread path",
         [](ReportTemplate& p, const std::string& v) {
             // The path goes into an attribute rather than element text, so quotes in it must be
             // escaped as well.
             p.timelines = {ThreadTimeline{"t", v}};
         }},
        {"native title",
         [](ReportTemplate& p, const std::string& v) {
             p.timelines = {NativeThreadChart{v, "performance/nativethreads-1.svg"}};
         }},
        {"native path",
         [](ReportTemplate& p, const std::string& v) {
             p.timelines = {NativeThreadChart{"n", v}};
         }},
    };
    // Each case starts from a fresh plain_page, so exactly one field holds the hostile text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        ReportTemplate page = plain_page();
        c.set(page, hostile);
        const std::string html = page.render();
        // Both checks are needed: with the raw text gone but the escaped form also missing, a
        // renderer that dropped the field would still pass the first check.
        EXPECT_EQ(html.find(hostile), std::string::npos);
        EXPECT_NE(html.find(escaped), std::string::npos);
        EXPECT_EQ(count(html, "<script"), count(baseline, "<script"));
        EXPECT_EQ(html_structure_errors(html), "");
    }
}

// Checks that each escaped value lands inside its own labelled code element, not merely somewhere
// on the page.
TEST(ReportPage, JobIdAndCommandAreShownEscapedInTheirPlaces) {
    ReportTemplate page = plain_page();
    page.job_id = "a<b&c";
    page.command = "python -c \"print('<&>')\"";
    const std::string html = page.render();
    EXPECT_NE(html.find("<b>Job ID:</b> <code>a&lt;b&amp;c</code>"), std::string::npos);
    EXPECT_NE(html.find("<b>Command:</b> <code>python -c &quot;print(&#x27;&lt;&amp;&gt;&#x27;)"
                        "&quot;</code>"),
              std::string::npos);
}

// With no entries the view's content is exactly empty. The axis, the slider, its script hook and
// the page's end are still rendered after it.
TEST(ReportPage, NoTimelineEntriesLeaveAnEmptyViewAndTheRestOfThePage) {
    const std::string html = plain_page().render();
    EXPECT_EQ(timeline_view_content(html), "");
    EXPECT_NE(html.find("data=\"performance/timeline_axis.svg\""), std::string::npos);
    EXPECT_NE(html.find("id=\"timelineSlider\""), std::string::npos);
    EXPECT_NE(html.find("moved.zf.slider"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</html>\n"));
    EXPECT_EQ(html_structure_errors(html), "");
}

TEST(ReportPage, TimelineEntriesComeInOrderEachInItsOwnForm) {
    ReportTemplate page = plain_page();
    page.timelines = sample_entries();
    const std::string view = timeline_view_content(page.render());

    // Headings in order, with their level: h4 for a process, h5 for a thread or a chart.
    const std::regex heading("<(h[45]) class=\"timeline-headline\">([^<]*)</h[45]>");
    std::vector<std::string> headings;
    for (auto it = std::sregex_iterator(view.begin(), view.end(), heading);
         it != std::sregex_iterator(); ++it) {
        headings.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(headings, (std::vector<std::string>{
                            "h4 Process 100", "h5 Thread 100 timeline", "h5 Thread 101 timeline",
                            "h5 libopenblas threads", "h4 Process 200", "h5 Thread 200 timeline"}));

    // A process header follows a rule; a thread's picture is an SVG object in a resizable
    // container, a chart an image of limited height; both are followed by a rule.
    EXPECT_NE(view.find("<hr>\n<h4 class=\"timeline-headline\">Process 200</h4>"),
              std::string::npos);
    // The escaped plus matches the MIME type literally. \s* allows any whitespace or line breaks
    // between the heading, the container and the rule.
    const std::regex thread(
        "<h5 class=\"timeline-headline\">Thread 101 timeline</h5>\\s*"
        "<div class=\"svg-container\"><object type=\"image/svg\\+xml\" "
        "data=\"performance/thread-2.svg\" style=\"width: 100%;\"></object></div>\\s*<hr>");
    EXPECT_TRUE(std::regex_search(view, thread));
    // [^>]* lets the image carry other attributes between src and style.
    const std::regex chart(
        "<h5 class=\"timeline-headline\">libopenblas threads</h5>\\s*"
        "<div class=\"svg-container-2\"><img src=\"performance/nativethreads-1.svg\"[^>]*"
        "style=\"width: 100%; max-height: 288px;\"></div>\\s*<hr>");
    EXPECT_TRUE(std::regex_search(view, chart));
}

TEST(ReportPage, FourFlameGraphBlocksInOrderOnlyTheFirstOfEachPairOpen) {
    const std::string html = plain_page().render();
    // (name, title, open)
    using Block = std::tuple<std::string, std::string, bool>;
    // Groups: 1 is the open attribute, 2 the title, 3 the button's target, 4 the link's file, 5
    // the object's id, 6 its data. The quotes in onclick appear as &#x27; because the attribute's
    // text is escaped.
    const std::regex block(
        "<details( open)?>\\s*<summary><b>([^<]*)</b></summary>\\s*"
        "<p style=\"text-align: center;\"><button[^>]*onclick=\"fullScreen\\(&#x27;#([a-z-]+)-svg"
        "&#x27;\\)\">Full screen</button> · <a [^>]*href=\"([a-z-]+)\\.svg\" "
        "target=\"_blank\"[^>]*>"
        "Open in new window</a></p>\\s*"
        "<div><object type=\"image/svg\\+xml\" id=\"([a-z-]+)-svg\" data=\"([a-z-]+)\\.svg\" "
        "style=\"width: 100%;\"></object></div>\\s*</details>\\s*<br><br><br>");
    std::vector<Block> blocks;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), block);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // The button, the link, the object's id and its data all name the same picture.
        EXPECT_EQ(m[3].str(), m[4].str());
        EXPECT_EQ(m[3].str(), m[5].str());
        EXPECT_EQ(m[3].str(), m[6].str());
        // m[1].matched is true only when " open" was present on that details element.
        blocks.push_back({m[3].str(), m[2].str(), m[1].matched});
    }
    // Each picture is paired with its reversed form. Only the first of each pair starts unfolded.
    EXPECT_EQ(blocks, (std::vector<Block>{
                          {"performance", "Combined threads flamegraph", true},
                          {"performance-reversed", "Reversed threads flamegraph", false},
                          {"peak-memory", "Normal memory graph", true},
                          {"peak-memory-reversed", "Reversed memory graph", false},
                      }));
}

TEST(ReportPage, LabelsAndValuesComeInTheirOrder) {
    const ReportTemplate values = plain_page();
    // The framework is removed first, so none of the labels can be found inside library text.
    const std::string html = without_framework(values.render());
    const std::vector<std::string> in_order = {
        "<title>Quorvex Profiling Report (2024-10-01T12:35:00.000000+00:00)</title>",
        "<div class=\"grid-container\">",
        "<h1>Quorvex Performance + Memory Profiling</h1>",
        "<div class=\"callout primary\">",
        "<b>Need help, or does something look wrong?</b>",
        ">Read the documentation</a>",
        ">email me</a>",
        "<h2>Job and system info</h2>",
        "<b>Quorvex version:</b> 2024.10.0",
        "<b>Job ID:</b> <code>job-42</code>",
        "<summary>More details</summary>",
        "<b>Job started:</b> 2024-10-01T12:34:00.000000+00:00",
        "<b>Job finished:</b> 2024-10-01T12:35:00.000000+00:00",
        "<b>Command:</b> <code>python3 train.py --epochs 3</code>",
        "<b>Hostname:</b> worker-7",
        "<b>Python version:</b> 3.9.18 (main, Oct  1 2024, 10:00:00) [GCC 12.2.0]",
        "<b>OS:</b> Debian GNU/Linux 12 (bookworm) (6.1.0-26-amd64)",
        "<b>Available CPUs:</b> 12 <small>(logical CPUs, including where relevant the impact of "
        "hyperthreading, schedaffinity, and cgroups/containers)</small>",
        "<h2>Runtime performance: combined flamegraph</h2>",
        "To understand concurrency and order of execution, see the timeline later in the report.",
        "<summary>What information does this graph provide?</summary>",
        "Combined threads flamegraph",
        "Reversed threads flamegraph",
        "<h2>Memory profiling: combined flamegraph</h2>",
        "<summary>What information does this graph provide?</summary>",
        "<summary>Known limitations</summary>",
        "OpenBLAS",
        "Normal memory graph",
        "Reversed memory graph",
        "<h2>Runtime performance: per-thread timeline</h2>",
        "<summary>What information does this graph provide?</summary>",
        "<summary>Tips and tricks</summary>",
        "<li>Drag the sliders on top to zoom in.</li>",
        "<li>Hover over a frame to see the full text as a tooltip.</li>",
        "<li>You can resize each thread timeline vertically by dragging the bottom-right "
        "corner.</li>",
        "position: sticky; top: 0; z-index: 1; background: #fcfcfc;",
        "data=\"performance/timeline_axis.svg\"",
        "id=\"timelineSlider\"",
        "id=\"timelineView\"",
        "latestQuorvexVersion",
        "(Out-of-date; ",
        "latest version is ",
        "moved.zf.slider",
        "</html>",
    };
    size_t at = 0;
    // Each label is searched from the end of the previous match. This checks their order, and a
    // repeated label such as a summary line must occur once per listing, in sequence.
    for (const std::string& label : in_order) {
        const size_t found = html.find(label, at);
        // The offset in the message shows how far the walk got before a label was missing.
        ASSERT_NE(found, std::string::npos) << "not found after offset " << at << ": " << label;
        at = found + label.size();
    }
}

TEST(ReportPage, TheSliderAndTheVersionSpanHaveTheirParts) {
    const std::string html = plain_page().render();
    // The slider starts over the full range, 0 to 100. Each handle controls its own hidden input,
    // and the inputs follow the handles.
    const std::regex slider(
        "<div class=\"slider\" id=\"timelineSlider\" data-slider data-initial-start=\"0\" "
        "data-initial-end=\"100\">\\s*"
        "<span class=\"slider-handle\"[^>]*aria-controls=\"timelineStartPercentage\"></span>\\s*"
        "<span class=\"slider-fill\" data-slider-fill></span>\\s*"
        "<span class=\"slider-handle\"[^>]*aria-controls=\"timelineEndPercentage\"></span>\\s*"
        "<input type=\"hidden\" id=\"timelineStartPercentage\">\\s*"
        "<input type=\"hidden\" id=\"timelineEndPercentage\">\\s*</div>");
    EXPECT_TRUE(std::regex_search(html, slider));
    // Empty and red until a newer release is found.
    const std::regex span(
        "<span id=\"latestQuorvexVersion\" style=\"color: #ee1111;\"[^>]*></span>");
    // [^>]* allows further attributes, but nothing may sit between the span's tags.
    EXPECT_TRUE(std::regex_search(html, span));
}

// The framework's style and scripts must be inlined, with both scripts placed before the body.
TEST(ReportPage, LoadsNoCodeOrStyleFromElsewhere) {
    const std::string html = plain_page().render();
    // The framework is inline, its library first.
    const size_t css = html.find(foundation_css());
    const size_t jquery = html.find(jquery_js());
    const size_t foundation = html.find(foundation_js());
    ASSERT_NE(css, std::string::npos);
    ASSERT_NE(jquery, std::string::npos);
    ASSERT_NE(foundation, std::string::npos);
    EXPECT_LT(jquery, foundation);
    EXPECT_LT(foundation, html.find("<body>"));

    // On the page's own markup, "<script " with a space catches only script tags that carry
    // attributes. Bare inline scripts are allowed.
    const std::string own = without_framework(html);
    EXPECT_EQ(own.find("<link"), std::string::npos);
    EXPECT_EQ(own.find("<script "), std::string::npos) << "a script with attributes (src?)";
    EXPECT_EQ(own.find("crossorigin"), std::string::npos);
    EXPECT_EQ(own.find("@import"), std::string::npos);
    // The only absolute addresses are the help links and the release check.
    const std::regex address("(https?:)?//[A-Za-z0-9.-]+(/[^\"' )]*)?");
    for (auto it = std::sregex_iterator(own.begin(), own.end(), address);
         it != std::sregex_iterator(); ++it) {
        const std::string url = it->str();
        if (url.starts_with("//")) continue;  // a JavaScript comment
        // Documentation links may have deeper paths, so they are matched by prefix. The two other
        // addresses must match exactly.
        EXPECT_TRUE(url.starts_with(DOCUMENTATION_URL) || url == PACKAGE_INDEX_URL ||
                    url == RELEASE_NOTES_URL)
            << url;
    }
}

}  // namespace
}  // namespace quorvex::report
