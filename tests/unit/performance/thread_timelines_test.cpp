/*
 * Tests the turning of sampled thread timelines into report pieces. thread_timeline_lines renders
 * one thread's slots as folded stack lines, each ending in a weight. dump_timelines writes into an
 * archive an SVG for each thread, one for each native-thread group and one for each process's
 * summed remaining threads. It returns the HTML elements naming them, grouped by process. Fakes
 * supply function names, a cleaner that drops each stack's outermost frame, and an in-memory
 * archive that records paths in write order and can refuse one path.
 */
#include "performance/thread_timelines.h"

#include <gtest/gtest.h>

#include "performance/keep_libpython.h"
#include "performance/report_fakes.h"
#include "performance/status_presentation.h"
#include "performance/xml_check.h"

namespace quorvex::performance::report {
namespace {

using memory::CallSiteId;
using memory::LineNumberInfo;
using testing::DropOutermost;
using testing::FakeFunctions;
using testing::MemoryArchiver;

std::shared_ptr<const Callstack> stack_of(std::initializer_list<uint64_t> functions) {
    std::vector<CallSiteId> calls;
    uint32_t line = 1;
    for (uint64_t f : functions)
        calls.emplace_back(FunctionId(f), LineNumberInfo::LineNumber(line++));
    return std::make_shared<const Callstack>(Callstack::from_vec(std::move(calls)));
}

// Function 50 has an empty name and a shared-library path; its chart title is built from that
// path's file name.
FakeFunctions names() {
    FakeFunctions functions;
    functions.names = {{1, {"<module>", "runner.py"}},
                       {2, {"main", "app.py"}},
                       {3, {"<lambda>", "a&b.py"}},
                       {50, {"", "/usr/lib/libgomp.so.1"}}};
    return functions;
}

// Slots are drawn in reverse, so the finished slot comes first and the unstarted slot last. Every
// line ends with a space and its weight.
TEST(ThreadTimelines, LinesRunLastSlotFirstWithStateLeaves) {
    const FakeFunctions functions = names();
    const DropOutermost cleaner;
    auto running = stack_of({1, 2});
    auto waiting = stack_of({1, 2, 3});
    std::vector<CallstackWithStatus> slots = {
        CallstackWithStatus::unstarted(),
        CallstackWithStatus::sampled(ThreadStatus::Running, running),
        CallstackWithStatus::sampled(ThreadStatus::Waiting, waiting),
        CallstackWithStatus::dead(),
    };
    // The two numbers are the weight of each slot and the weight of the last slot, as the call
    // with 47 below shows.
    auto lines = thread_timeline_lines(timeline::Slots(slots), 94, 94, functions, cleaner);
    // Each frame is followed by its source line (U+2800 and the line, empty here: no
    // interpreter runs in this test); the cleaner dropped the outermost frame.
    const std::string main_text = "app.py:2 (main);\xE2\xA0\x80";
    const std::string lambda_text = main_text + ";a&b.py:3 (<lambda>);\xE2\xA0\x80";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA 94",
                         lambda_text + ";\xE2\xA7\x97 Waiting \xE2\xA7\x97 94",
                         main_text + ";\xE2\x9E\xA4 CPU \xE2\x9E\xA4 94",
                         "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7 94",
                     }));

    // A job that ended within a period: its last slot, drawn first, is as long as its slices.
    auto ended_early = thread_timeline_lines(timeline::Slots(slots), 94, 47, functions, cleaner);
    // Only the first line, the one for the last slot, changes weight; all the others are equal to
    // the full-weight run.
    ASSERT_EQ(ended_early.size(), lines.size());
    EXPECT_EQ(ended_early[0], "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA 47");
    EXPECT_TRUE(std::equal(ended_early.begin() + 1, ended_early.end(), lines.begin() + 1));
}

// Keys are given as raw (process, thread) integer pairs and wrapped into ProcessUid and ThreadId.
CallstackTimeline stacks_timeline(
    uint32_t period,
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::vector<CallstackWithStatus>>> rows) {
    CallstackTimeline timeline;
    timeline.period = period;
    for (auto& [key, slots] : rows) {
        timeline.samples.insert({{ProcessUid{key.first}, ThreadId{key.second}},
                                 timeline::Slots<CallstackWithStatus>(std::move(slots))});
    }
    return timeline;
}

// Native timelines are keyed by process and by the function id that names the thread group, here
// the library function 50.
NativeThreadTimeline natives_timeline(
    uint32_t period,
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::vector<ThreadStatusCounts>>> rows) {
    NativeThreadTimeline timeline;
    timeline.period = period;
    for (auto& [key, slots] : rows) {
        timeline.samples.insert({{ProcessUid{key.first}, FunctionId(key.second)},
                                 timeline::Slots<ThreadStatusCounts>(std::move(slots))});
    }
    return timeline;
}

// Elements come out in ascending process order. Within each process, thread timelines come first,
// then the native chart or the summed other-threads chart. Process 3 has native samples only.
TEST(ThreadTimelines, FilesAndElementsGroupedByProcess) {
    const FakeFunctions functions = names();
    const DropOutermost cleaner;
    auto stack = stack_of({1, 2, 3});
    auto sampled = [&](ThreadStatus s) { return CallstackWithStatus::sampled(s, stack); };
    // Period 2 with two slots per thread; process 2's second slot is dead, and thread 12 starts
    // unstarted.
    auto callstacks = stacks_timeline(
        2, {
               {{1, 11}, {sampled(ThreadStatus::Running), sampled(ThreadStatus::Waiting)}},
               {{1, 12}, {CallstackWithStatus::unstarted(), sampled(ThreadStatus::Other)}},
               {{2, 21}, {sampled(ThreadStatus::Uninterruptible), CallstackWithStatus::dead()}},
           });
    // Process 2's threads beyond those drawn, summed in one chart after its timelines.
    callstacks.others.insert(
        {ProcessUid{2}, OtherThreads{11000, timeline::Slots<ThreadStatusCounts>(
                                                {ThreadStatusCounts{{0.5f, 3, 0, 0}},
                                                 ThreadStatusCounts{{0, 1, 0, 0}}})}});
    // Process 3 is inserted before process 1 here. The native files are numbered in this order, so
    // nativethreads-1 belongs to process 3 even though its element is listed last.
    auto natives = natives_timeline(2, {
                                           {{3, 50}, {ThreadStatusCounts{{1, 0, 0, 0}}}},
                                           {{1, 50}, {ThreadStatusCounts{{0, 2, 0, 0}}}},
                                       });
    MemoryArchiver archive;
    auto elements =
        dump_timelines(std::move(callstacks), std::move(natives), archive, functions, cleaner);
    // On failure the assertion prints the whole error chain.
    ASSERT_TRUE(elements) << elements.error().chain();
    EXPECT_EQ(*elements,
              (std::vector<TimelineHTMLElement>{
                  ProcessHeader{"Process 1"},
                  ThreadTimeline{"Thread 11 timeline", "performance/thread-1.svg"},
                  ThreadTimeline{"Thread 12 timeline", "performance/thread-2.svg"},
                  NativeThreadChart{"libgomp.so.1 threads", "performance/nativethreads-2.svg"},
                  ProcessHeader{"Process 2"},
                  ThreadTimeline{"Thread 21 timeline", "performance/thread-3.svg"},
                  NativeThreadChart{"11000 other threads (not drawn one by one), summed",
                                    "performance/other-threads-2.svg"},
                  ProcessHeader{"Process 3"},
                  NativeThreadChart{"libgomp.so.1 threads", "performance/nativethreads-1.svg"},
              }));
    // All thread timelines are written first, then the other-threads chart, then the native
    // charts. Each native chart writes a .json next to its .svg.
    EXPECT_EQ(archive.paths(), (std::vector<std::string>{
                                   "performance/thread-1.svg",
                                   "performance/thread-2.svg",
                                   "performance/thread-3.svg",
                                   "performance/other-threads-2.svg",
                                   "performance/nativethreads-1.svg",
                                   "performance/nativethreads-1.json",
                                   "performance/nativethreads-2.svg",
                                   "performance/nativethreads-2.json",
                               }));
    // Every SVG written must parse as XML; the JSON files are not checked here.
    for (const auto& [path, contents] : archive.files) {
        if (path.ends_with(".svg")) {
            EXPECT_EQ(testing::xml_parse_error(contents), "") << path;
        }
    }

    // The timeline pages: the renderer's closing tags became the added style and script.
    for (const char* path :
         {"performance/thread-1.svg", "performance/thread-2.svg", "performance/thread-3.svg"}) {
        // The renderer's doubled closing tag must be gone and the shared extra content present.
        // The file must end with the script and a final closing tag, followed by one or two
        // newlines. No monospace font-family may remain.
        const std::string& svg = archive.at(path);
        EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos) << path;
        EXPECT_NE(svg.find(extra_content_for_timeline_svg()), std::string::npos) << path;
        EXPECT_TRUE(svg.ends_with("]]></script>\n</svg>\n\n") ||
                    svg.ends_with("]]></script>\n</svg>\n"))
            << path;
        EXPECT_EQ(svg.find("font-family:\"monospace\""), std::string::npos) << path;
    }
    // A thread that started late shows a faded bar, one that ended too; state frames carry
    // their classes.
    EXPECT_NE(archive.at("performance/thread-2.svg").find("unstarted-frame"), std::string::npos);
    // Thread 21's second slot is dead, so its page must carry the dead-frame class.
    EXPECT_NE(archive.at("performance/thread-3.svg").find("dead-frame"), std::string::npos);
    EXPECT_NE(archive.at("performance/thread-1.svg").find("running-frame"), std::string::npos);
    EXPECT_NE(archive.at("performance/thread-1.svg").find("waiting-frame"), std::string::npos);
    // With period 2 every slot stands for 2 × 47 ms; a thread's two slots make 188 ms.
    EXPECT_NE(archive.at("performance/thread-1.svg").find("94 ms"), std::string::npos);
    // The 188 ms figure matches the existing comment's count: two slots at 94 ms each.
    EXPECT_NE(archive.at("performance/thread-1.svg").find("188 ms"), std::string::npos);
    // The other threads' chart: a line per state they were in.
    const std::string& others = archive.at("performance/other-threads-2.svg");
    // The labels are matched between > and < so that they hit only text content.
    EXPECT_NE(others.find(">CPU<"), std::string::npos);
    EXPECT_NE(others.find(">Waiting<"), std::string::npos);
    // A count of 1 takes the singular "thread".
    EXPECT_EQ(other_threads_title(1), "1 other thread (not drawn one by one), summed");
    // Names are escaped on the way into the picture.
    EXPECT_NE(archive.at("performance/thread-1.svg").find("&lt;lambda&gt;"), std::string::npos);
}

TEST(ThreadTimelines, ExtraContentText) {
    // The text closes the renderer's inner svg, then adds a style and a script before the final
    // closing tag. The style sets each frame class's fill, fades dead and unstarted frames, and
    // clips each frame rectangle to a point at its right middle. The script replaces zoom with an
    // empty function.
    EXPECT_EQ(extra_content_for_timeline_svg(),
              "\n</svg>\n<style type=\"text/css\">\n"
              ".waiting-frame rect { fill: #ffb264; }\n"
              ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
              ".running-frame rect { fill: #b2b2ff; }\n"
              "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, "
              "max(100% - 10px, 10px) 100%, 0% 100%); }\n"
              "#title { font-size: 18px !important; }\n"
              "</style>\n"
              "<script type=\"text/ecmascript\"><![CDATA[\n"
              "// Hacky disabling of built-in zoom() functionality:\n"
              "function zoom(obj) {}\n"
              "]]></script>\n</svg>\n");
    // Equal addresses show that both calls return a reference to one stored string rather than
    // building a new one.
    EXPECT_EQ(&extra_content_for_timeline_svg(), &extra_content_for_timeline_svg());
}

// Three cases are covered: empty timelines, an archive that fails partway through, and periods
// that disagree between the two timelines.
TEST(ThreadTimelines, EmptyTimelinesAndFailures) {
    const FakeFunctions functions = names();
    const DropOutermost cleaner;
    {
        MemoryArchiver archive;
        auto elements = dump_timelines(stacks_timeline(1, {}), natives_timeline(1, {}), archive,
                                       functions, cleaner);
        ASSERT_TRUE(elements);
        // Nothing is written and no element is returned, not even a process header.
        EXPECT_TRUE(elements->empty());
        EXPECT_TRUE(archive.files.empty());
    }
    {
        MemoryArchiver archive;
        // The fake archiver refuses this one path and reports the error "disk full".
        archive.refuse = "performance/thread-2.svg";
        auto stack = stack_of({1, 2});
        auto row = std::vector<CallstackWithStatus>{
            CallstackWithStatus::sampled(ThreadStatus::Running, stack)};
        auto elements = dump_timelines(stacks_timeline(1, {{{1, 1}, row}, {{1, 2}, row}}),
                                       natives_timeline(1, {}), archive, functions, cleaner);
        ASSERT_FALSE(elements);
        EXPECT_EQ(elements.error().chain(), "disk full");
        // Writing stops at the first failure: thread 1's file was already written, and nothing
        // after the refused path is.
        EXPECT_EQ(archive.paths(), std::vector<std::string>{"performance/thread-1.svg"});
    }
    {
        MemoryArchiver archive;
        // The callstack period 1 and the native period 2 differ, and that mismatch panics instead
        // of returning an error.
        EXPECT_THROW((void)dump_timelines(stacks_timeline(1, {}), natives_timeline(2, {}), archive,
                                          functions, cleaner),
                     Panic);
    }
}

}  // namespace
}  // namespace quorvex::performance::report
