/*
 * Tests the report writer through a MemoryArchiver fake, which records each path in the order
 * written and can refuse one. The ReportWriter fixture starts the embedded interpreter once per
 * suite and registers three functions. Tests then add allocations built with stack_of and
 * allocate, and read back the memory pictures, the .prof text and the page.
 * ReportWriterWithSampler adds a StoppedSampler with two threads ticked three times, so
 * write_report also has flame graphs and timelines to write. Checks cover file order,
 * peak-versus-end memory, grouping of small stacks, escaping, time format, and stopping at the
 * first failed write.
 */
#include "report/report_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "flamegraph/flamegraph_svg.h"
#include "performance/report_fakes.h"
#include "performance/xml_check.h"
#include "python/python_version.h"
#include "report/html_check.h"
#include "report/sample_job.h"
#include "support/embedded_python.h"
#include "util/html_escape.h"

namespace quorvex::report {
namespace {

using quorvex::testing::add_function;
using quorvex::testing::allocate;
using quorvex::testing::html_structure_errors;
using quorvex::testing::MemoryArchiver;
using quorvex::testing::ProcessUid;
using quorvex::testing::stack_of;
using quorvex::testing::StoppedSampler;
using quorvex::testing::xml_parse_error;

// Binary mebibyte, the unit of the peak titles: 1,048,576 bytes.
constexpr size_t MiB = 1048576;

class ReportWriter : public ::testing::Test {
  protected:
    // Names and source lines are looked up through the interpreter.
    static void SetUpTestSuite() { quorvex::testing::ensure_python(); }

    // Ids 1 to 3 are the first member of each stack_of pair, and the second is the line. So {1,
    // 10} shows as "/app/main.py:10 (main)".
    ReportWriter() {
        add_function(state, 1, "/app/main.py", "main");
        add_function(state, 2, "/app/model.py", "train");
        add_function(state, 3, "/app/data.py", "load");
    }

    // The SVG's text with its title (and nothing after it on that element).
    static bool has_title(const std::string& svg, const std::string& title) {
        // Requiring '<' right after the title keeps "(0.0 MiB)" from also matching the reversed
        // title "(0.0 MiB), Reversed".
        return svg.find(">" + title + "<") != std::string::npos;
    }

    tracker::TrackerState state;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each line end closes one piece, and the text after the last one is always added. So "a\n"
    // splits into "a" and "", and an empty text gives one empty piece.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

TEST_F(ReportWriter, AJobThatTrackedNothingGetsThePlaceholderInAllThreeMemoryFiles) {
    MemoryArchiver archive;
    // With no allocations the same three files are still written in this order, with the
    // placeholder as the whole profile.
    ASSERT_TRUE(write_memory_profiling(state, archive));
    EXPECT_EQ(archive.paths(),
              (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg",
                                        "peak-memory.prof"}));
    EXPECT_EQ(archive.at("peak-memory.prof"), flamegraph::kNoMemoryDataLine);
    for (const char* picture : {"peak-memory.svg", "peak-memory-reversed.svg"}) {
        SCOPED_TRACE(picture);
        const std::string& svg = archive.at(picture);
        EXPECT_NE(svg.find("No data available, perhaps the job used too little memory"),
                  std::string::npos);
        EXPECT_EQ(xml_parse_error(svg), "");
    }
    EXPECT_TRUE(has_title(archive.at("peak-memory.svg"), "Peak tracked memory usage (0.0 MiB)"));
    EXPECT_TRUE(has_title(archive.at("peak-memory-reversed.svg"),
                          "Peak tracked memory usage (0.0 MiB), Reversed"));
}

TEST_F(ReportWriter, ThePeakTitleShowsMebibytesWithOneDecimal) {
    struct Case {
        size_t bytes;
        const char* shown;
    };
    // Values round to one decimal. MiB/20 - 1 is just under 0.05 MiB, so it shows 0.0. 12.34 MiB
    // shows 12.3. MiB*196/100 bytes is just under 1.96 MiB, so it rounds up to 2.0. 1023.96 MiB
    // rounds to 1024.0, and 3 GiB stays in MiB as 3072.0.
    const Case cases[] = {
        {1, "0.0"},
        {MiB / 20 - 1, "0.0"},
        {12 * MiB + MiB * 34 / 100, "12.3"},
        {MiB * 196 / 100, "2.0"},
        {1024 * MiB - MiB / 25, "1024.0"},
        {3 * 1024 * MiB, "3072.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A fresh state per case keeps earlier allocations from raising the peak.
        tracker::TrackerState fresh;
        allocate(fresh, 0x1000, c.bytes, stack_of({{1, 10}}));
        MemoryArchiver archive;
        ASSERT_TRUE(write_memory_profiling(fresh, archive));
        const std::string title = std::string("Peak tracked memory usage (") + c.shown + " MiB)";
        EXPECT_TRUE(has_title(archive.at("peak-memory.svg"), title));
        EXPECT_TRUE(has_title(archive.at("peak-memory-reversed.svg"), title + ", Reversed"));
    }
}

TEST_F(ReportWriter, TheMemoryFilesShowThePeakNotWhatIsLeftAtTheEnd) {
    const auto big = stack_of({{1, 10}, {2, 20}});
    const auto small = stack_of({{1, 10}, {3, 30}});
    // 10 MiB is live, then freed, then 3 + 2 = 5 MiB stays. The peak is the 10 MiB moment, so only
    // the big stack appears and data.py of the small stack does not.
    allocate(state, 0x1000, 10 * MiB, big);
    state.tracker.free_allocation(ProcessUid(1), 0x1000);
    allocate(state, 0x2000, 3 * MiB, small);
    allocate(state, 0x3000, 2 * MiB, small);

    MemoryArchiver archive;
    ASSERT_TRUE(write_memory_profiling(state, archive));
    EXPECT_TRUE(has_title(archive.at("peak-memory.svg"), "Peak tracked memory usage (10.0 MiB)"));
    // One line per stack of the peak, joined by line ends with none after the last.
    const std::string& profile = archive.at("peak-memory.prof");
    EXPECT_FALSE(profile.ends_with("\n"));
    EXPECT_EQ(split_lines(profile),
              (std::vector<std::string>{"/app/main.py:10 (main);/app/model.py:20 (train) " +
                                        std::to_string(10 * MiB)}));
    EXPECT_NE(archive.at("peak-memory.svg").find("model.py"), std::string::npos);
    EXPECT_EQ(archive.at("peak-memory.svg").find("data.py"), std::string::npos);
}

TEST_F(ReportWriter, TheProfileHasOneLinePerStackOfThePeak) {
    const auto a = stack_of({{1, 10}, {2, 20}});
    const auto b = stack_of({{1, 10}, {3, 30}});
    const auto c = stack_of({{1, 11}});
    // All three stay live, so the peak holds all of them: 9 MiB over three distinct stacks.
    allocate(state, 0x1000, 4 * MiB, a);
    allocate(state, 0x2000, 3 * MiB, b);
    allocate(state, 0x3000, 2 * MiB, c);

    MemoryArchiver archive;
    ASSERT_TRUE(write_memory_profiling(state, archive));
    const std::vector<std::string> lines = split_lines(archive.at("peak-memory.prof"));
    // The order of the lines carries no meaning.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{
                  "/app/main.py:10 (main);/app/model.py:20 (train) " + std::to_string(4 * MiB),
                  "/app/main.py:10 (main);/app/data.py:30 (load) " + std::to_string(3 * MiB),
                  "/app/main.py:11 (main) " + std::to_string(2 * MiB)}));
    // The set hides duplicate lines, so the count makes sure there are exactly three.
    EXPECT_EQ(lines.size(), 3u);
}

// 16,384 call stacks of one 4 KiB page each (64 MiB): the graphs keep the biggest 10,000 and draw
// the other 6,384 as one frame that says so, so that the whole of every picture and of the
// profile is the peak of the title.
TEST_F(ReportWriter, TheStacksLeftOutAreDrawnAsOneFrameAndTheWholeIsThePeak) {
    // 16,384 × 4,096 bytes is 64 MiB. The 6,384 left out are 26,148,864 bytes, which is 24.9375
    // MiB, shown as 24.94. 6,384 / 16,384 is 38.96% of the whole.
    constexpr size_t kStacks = 16384;
    constexpr size_t kPage = 4096;
    for (size_t i = 0; i < kStacks; ++i) {
        // Line i + 1 makes every stack distinct, so none of them merge.
        allocate(state, 0x100000 + i * kPage, kPage,
                 stack_of({{1, 10}, {2, static_cast<uint32_t>(i + 1)}}));
    }

    MemoryArchiver archive;
    ASSERT_TRUE(write_memory_profiling(state, archive));
    EXPECT_TRUE(has_title(archive.at("peak-memory.svg"), "Peak tracked memory usage (64.0 MiB)"));

    const std::vector<std::string> lines = split_lines(archive.at("peak-memory.prof"));
    // 10,000 kept stacks plus the one summary line.
    EXPECT_EQ(lines.size(), 10001u);
    size_t whole = 0;
    size_t rest_lines = 0;
    for (const std::string& line : lines) {
        // The size follows the last space, since frames and the summary label contain spaces
        // themselves.
        whole += std::stoull(line.substr(line.rfind(' ') + 1));
        if (line.starts_with("[6384 smaller call stacks, 24.94 MiB] ")) ++rest_lines;
    }
    EXPECT_EQ(whole, kStacks * kPage);
    EXPECT_EQ(rest_lines, 1u);

    for (const char* picture : {"peak-memory.svg", "peak-memory-reversed.svg"}) {
        SCOPED_TRACE(picture);
        const std::string& svg = archive.at(picture);
        EXPECT_NE(svg.find("<title>all (64 MiB, 100.00%)</title>"), std::string::npos);
        EXPECT_NE(svg.find("<title>[6384 smaller call stacks, 24.94 MiB] (24.94 MiB, 38.96%)"),
                  std::string::npos);
    }
}

TEST_F(ReportWriter, NamesFromTheProgramNeverBecomeMarkupInThePictures) {
    // The function name holds a script element. The file name holds &, a double quote, < and >.
    const std::string function = "<script>alert('f')</script>";
    const std::string file = "/app/a&b\"<c>.py";
    add_function(state, 7, file, function);
    allocate(state, 0x1000, 5 * MiB, stack_of({{1, 10}, {7, 3}}));

    MemoryArchiver archive;
    ASSERT_TRUE(write_memory_profiling(state, archive));
    for (const char* picture : {"peak-memory.svg", "peak-memory-reversed.svg"}) {
        SCOPED_TRACE(picture);
        const std::string& svg = archive.at(picture);
        // Each picture must still parse as XML, with the raw texts absent and the function name
        // escaped.
        EXPECT_EQ(xml_parse_error(svg), "");
        EXPECT_EQ(svg.find("<script>alert"), std::string::npos);
        EXPECT_EQ(svg.find("a&b"), std::string::npos);
        EXPECT_NE(svg.find("&lt;script&gt;alert("), std::string::npos);
    }
    // The profile is plain text and keeps the names as they are.
    EXPECT_NE(archive.at("peak-memory.prof").find(file + ":3 (" + function + ")"),
              std::string::npos);
}

// Every file of a job whose sampler saw two Python threads, in the order written.
const std::vector<std::string> kTwoThreadReport = {"peak-memory.svg",
                                                   "peak-memory-reversed.svg",
                                                   "peak-memory.prof",
                                                   "performance.prof",
                                                   "performance.svg",
                                                   "performance-reversed.svg",
                                                   "performance/timeline_axis.svg",
                                                   "performance/thread-1.svg",
                                                   "performance/thread-2.svg",
                                                   "index.html"};

// The two threads are the test's own thread and a made-up id, each with a different stack. They
// become thread-1.svg and thread-2.svg. The 2 MiB allocation gives the memory graphs data, and
// tick(3) records three samples per thread before any test writes.
class ReportWriterWithSampler : public ReportWriter {
  protected:
    ReportWriterWithSampler()
        : sampler({{linux::gettid(), stack_of({{1, 10}, {2, 20}})},
                   {ThreadIdOf(1'000'001), stack_of({{1, 10}, {3, 30}})}}) {
        allocate(state, 0x1000, 2 * MiB, stack_of({{1, 10}, {2, 21}}));
        sampler.tick(3);
    }

    static linux::ThreadId ThreadIdOf(uint64_t value) { return linux::ThreadId{value}; }

    // start_time is taken when the fixture is built, unless a test sets it before calling.
    Status write(MemoryArchiver& archive, std::string job_id = "job-1") {
        return write_report(state, sampler.tracker, archive, std::move(job_id), start_time);
    }

    StoppedSampler sampler;
    std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
};

// Memory files come first, then the flame graph data and pictures, the timeline axis, one timeline
// per thread, and the page last.
TEST_F(ReportWriterWithSampler, FilesComeInTheirOrderWithThePageLast) {
    MemoryArchiver archive;
    ASSERT_TRUE(write(archive));
    EXPECT_EQ(archive.paths(), kTwoThreadReport);
}

TEST_F(ReportWriterWithSampler, ThePageShowsTheJobAndEveryTimelineWritten) {
    MemoryArchiver archive;
    // A job id holding markup characters must appear escaped inside its code element and never
    // raw.
    ASSERT_TRUE(write(archive, "<job & \"id\">"));
    const std::string& page = archive.at("index.html");
    EXPECT_EQ(html_structure_errors(page), "");
    EXPECT_NE(page.find("<code>&lt;job &amp; &quot;id&quot;&gt;</code>"), std::string::npos);
    EXPECT_EQ(page.find("<job &"), std::string::npos);
    EXPECT_NE(page.find("<b>Quorvex version:</b> 2024.10.0"), std::string::npos);
    // The interpreter's own version text, whose line break is written as a character reference.
    EXPECT_NE(page.find("<b>Python version:</b> " + util::escape_markup(python::python_version()) +
                        "</p>"),
              std::string::npos);
    // Every thread timeline that was written must be referenced by the page as an object's data.
    for (const std::string& path : archive.paths()) {
        if (path.starts_with("performance/thread-")) {
            EXPECT_NE(page.find("data=\"" + path + "\""), std::string::npos) << path;
        }
    }
    // The sampled threads belong to this test process, so the process header must carry its pid.
    const std::regex process("<h4 class=\"timeline-headline\">Process ([0-9]+)</h4>");
    std::smatch header;
    ASSERT_TRUE(std::regex_search(page, header, process));
    EXPECT_EQ(header[1].str(), std::to_string(::getpid()));
}

TEST_F(ReportWriterWithSampler, TimesAreWrittenInRfc3339) {
    // Only the start time is fixed. The finish time is the time of writing, so the test checks its
    // form: six fractional digits and a +00:00 offset. It must also be the time shown in the page
    // title.
    start_time = std::chrono::sys_days(std::chrono::year(2024) / 10 / 1) + std::chrono::hours(12) +
                 std::chrono::minutes(34) + std::chrono::seconds(56);
    MemoryArchiver archive;
    ASSERT_TRUE(write(archive));
    const std::string& page = archive.at("index.html");
    EXPECT_NE(page.find("<b>Job started:</b> 2024-10-01T12:34:56.000000+00:00</p>"),
              std::string::npos);
    const std::regex finished(
        "<b>Job finished:</b> ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"
        "\\+00:00)</p>");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(page, match, finished));
    EXPECT_NE(page.find("<title>Quorvex Profiling Report (" + match[1].str() + ")</title>"),
              std::string::npos);
}

TEST_F(ReportWriterWithSampler, TheFirstFailureEndsTheReportWithItsError) {
    struct Case {
        const char* refused;
        const char* error;
    };
    // Errors from the memory files and the page come through unchanged. Flame graph and timeline
    // errors carry a prefix. Refusing thread-2.svg shows that a failure partway through the
    // timelines still stops there.
    const Case cases[] = {
        {"peak-memory.svg", "disk full"},
        {"peak-memory-reversed.svg", "disk full"},
        {"peak-memory.prof", "disk full"},
        {"performance.svg", "Failed to dump flamegraphs: disk full"},
        {"performance/timeline_axis.svg", "Failed to dump timelines: disk full"},
        {"performance/thread-2.svg", "Failed to dump timelines: disk full"},
        {"index.html", "disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // A fresh sampler for each case: a dump empties the timelines.
        StoppedSampler fresh(
            {{linux::gettid(), stack_of({{1, 10}})}, {ThreadIdOf(1'000'001), stack_of({{2, 20}})}});
        fresh.tick(2);
        MemoryArchiver archive;
        // The archiver fails with "disk full" when asked to add this path.
        archive.refuse = c.refused;
        const Status result =
            write_report(state, fresh.tracker, archive, "job-1", std::chrono::system_clock::now());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.error);
        // What came before the refused file stays; nothing comes after it.
        const auto refused = std::find(kTwoThreadReport.begin(), kTwoThreadReport.end(), c.refused);
        ASSERT_NE(refused, kTwoThreadReport.end());
        // The expected paths are those before the refused one. The refused file itself is not
        // recorded.
        EXPECT_EQ(archive.paths(), std::vector<std::string>(kTwoThreadReport.begin(), refused));
    }
}

TEST(PythonVersion, IsTheInterpretersVersionTextReadOnce) {
    quorvex::testing::ensure_python();
    std::string expected;
    {
        // The expected text comes from the interpreter's sys.version directly.
        PyObject* text = quorvex::testing::eval_python("__import__('sys').version");
        ASSERT_NE(text, nullptr);
        quorvex::testing::PythonLock lock;
        // The UTF-8 pointer belongs to the string object, so it is copied into expected before the
        // reference is released, while the lock is held.
        expected = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
    }
    EXPECT_EQ(python::python_version(), expected);
    // The same address on both calls shows that one stored string is returned rather than a fresh
    // copy.
    EXPECT_EQ(&python::python_version(), &python::python_version());
}

}  // namespace
}  // namespace quorvex::report
