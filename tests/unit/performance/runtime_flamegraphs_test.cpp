#include "performance/runtime_flamegraphs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "flamegraph/svg_dom.h"
#include "performance/report_fakes.h"
#include "performance/status_presentation.h"
#include "support/embedded_python.h"

namespace quorvex::performance::report {
namespace {

using memory::CallSiteId;
using memory::FunctionId;
using memory::LineNumberInfo;
using testing::DropOutermost;
using testing::FakeFunctions;
using testing::MemoryArchiver;

class KeepAll : public memory::CallstackCleaner {
  public:
    Callstack cleanup(const Callstack& stack) const override { return stack; }
};

// Frames (function id, line), outermost first.
std::shared_ptr<const Callstack> stack_of(std::vector<std::pair<uint64_t, uint32_t>> frames) {
    std::vector<CallSiteId> calls;
    for (auto [f, line] : frames)
        calls.emplace_back(FunctionId(f), LineNumberInfo::LineNumber(line));
    return std::make_shared<const Callstack>(Callstack::from_vec(std::move(calls)));
}

FakeFunctions names() {
    FakeFunctions functions;
    functions.names = {{1, {"<module>", "runner.py"}},
                       {2, {"main", "app.py"}},
                       {3, {"work", "app.py"}},
                       {4, {"sleep_a_bit", "lib.py"}}};
    return functions;
}

CallstackCounts counts_of(std::vector<std::pair<CallstackStatusKey, size_t>> entries) {
    CallstackCounts counts = util::new_hashmap<CallstackStatusKey, size_t>();
    for (auto& [key, count] : entries) counts[key] += count;
    return counts;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// One drawn frame: its name and count as its tooltip shows them, its row (0 is the root row:
// the pictures are drawn root at the top) and the class of the element that holds its
// rectangle.
struct Frame {
    std::string name;
    std::string count;
    double y = 0;
    std::string class_name;
};

void collect_frames(const svgdom::Node& node, std::vector<Frame>& out) {
    const std::string* cls = node.attr("class");
    if (node.tag == "g" && cls != nullptr && cls->starts_with("frame")) {
        const svgdom::Node* title = node.child("title");
        const svgdom::Node* rect = node.child("rect");
        EXPECT_NE(title, nullptr);
        EXPECT_NE(rect, nullptr);
        if (title != nullptr && rect != nullptr) {
            // "<name> (<count> samples, <percent>%)"
            const size_t open = title->text.rfind(" (");
            const size_t unit = title->text.find(" samples", open);
            EXPECT_NE(open, std::string::npos) << title->text;
            EXPECT_NE(unit, std::string::npos) << title->text;
            out.push_back(Frame{title->text.substr(0, open),
                                title->text.substr(open + 2, unit - open - 2), rect->number("y"),
                                *cls});
        }
    }
    for (const auto& child : node.children) collect_frames(*child, out);
}

struct Picture {
    std::unique_ptr<svgdom::Node> root;
    std::vector<Frame> frames;
    std::vector<double> rows;  // distinct frame rows, top first

    // The frames of one row, by name.
    std::map<std::string, std::string> row(size_t index) const {
        std::map<std::string, std::string> out;
        for (const Frame& f : frames) {
            if (f.y == rows.at(index)) out[f.name] = f.count;
        }
        return out;
    }
    const Frame* find(std::string_view name) const {
        for (const Frame& f : frames) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }
};

// Parses a picture with the strict reader and with the interpreter's XML parser.
Picture parse_picture(const std::string& svg) {
    Picture picture;
    std::string error;
    picture.root = svgdom::parse(svg, error);
    EXPECT_NE(picture.root, nullptr) << error;
    EXPECT_EQ(svgdom::python_xml_error(svg), "");
    if (picture.root == nullptr) return picture;
    collect_frames(*picture.root, picture.frames);
    for (const Frame& f : picture.frames) picture.rows.push_back(f.y);
    std::sort(picture.rows.begin(), picture.rows.end());
    picture.rows.erase(std::unique(picture.rows.begin(), picture.rows.end()), picture.rows.end());
    return picture;
}

// The text of the element with this id, or "" without one.
std::string text_of(const Picture& picture, std::string_view id) {
    if (picture.root == nullptr) return "";
    const svgdom::Node* node = picture.root->find_id(id);
    return node == nullptr ? "" : node->text;
}

const std::string kSubtitle = "\u27F2 See the timeline for ordering and concurrency \u27F2";

TEST(RuntimeFlamegraphs, KeysCountTogetherByStackContentAndState) {
    // Every tick builds new stacks: equal frames under different pointers are one key, a
    // different state or a different frame is another, and a missing stack is the empty one.
    CallstackCounts counts = util::new_hashmap<CallstackStatusKey, size_t>();
    counts[{stack_of({{1, 1}, {2, 5}}), ThreadStatus::Running}] += 1;
    counts[{stack_of({{1, 1}, {2, 5}}), ThreadStatus::Running}] += 1;
    counts[{stack_of({{1, 1}, {2, 5}}), ThreadStatus::Waiting}] += 1;
    counts[{stack_of({{1, 1}, {2, 6}}), ThreadStatus::Running}] += 1;
    counts[{std::make_shared<const Callstack>(), ThreadStatus::Other}] += 1;
    counts[{nullptr, ThreadStatus::Other}] += 1;

    EXPECT_EQ(counts.size(), 4u);
    EXPECT_EQ((counts[{stack_of({{1, 1}, {2, 5}}), ThreadStatus::Running}]), 2u);
    EXPECT_EQ((counts[{nullptr, ThreadStatus::Other}]), 2u);
}

TEST(RuntimeFlamegraphs, EmptyCountsGiveTheNoDataProfileAndOneFrameGraphs) {
    const CallstackCounts counts = util::new_hashmap<CallstackStatusKey, size_t>();
    MemoryArchiver archiver;
    ASSERT_TRUE(dump_flamegraphs(counts, archiver, names(), KeepAll()));

    EXPECT_EQ(archiver.paths(), (std::vector<std::string>{"performance.prof", "performance.svg",
                                                          "performance-reversed.svg"}));
    EXPECT_EQ(archiver.at("performance.prof"),
              "No runtime data available, perhaps the job was too short-lived 1");
    for (const char* path : {"performance.svg", "performance-reversed.svg"}) {
        SCOPED_TRACE(path);
        Picture picture = parse_picture(archiver.at(path));
        // Below the renderer's root frame, the sentence alone, full width.
        ASSERT_EQ(picture.rows.size(), 2u);
        EXPECT_EQ(picture.row(1), (std::map<std::string, std::string>{
                                      {"No runtime data available, perhaps the job was too "
                                       "short-lived",
                                       "1"}}));
    }
}

TEST(RuntimeFlamegraphs, ProfileLinesEndInTheStateLabelAndCount) {
    struct Case {
        ThreadStatus status;
        std::string_view label;
    };
    const Case cases[] = {
        {ThreadStatus::Running, "\u27A4 CPU \u27A4"},
        {ThreadStatus::Waiting, "\u29D7 Waiting \u29D7"},
        {ThreadStatus::Uninterruptible, "\u29D7 Uninterruptible wait \u29D7"},
        {ThreadStatus::Other, "? Other ?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        // Distinct counts fix the order: biggest first. The cleaner drops the outermost frame.
        const CallstackCounts counts = counts_of({
            {{stack_of({{1, 10}, {2, 20}, {3, 30}}), c.status}, 12},
            {{stack_of({{1, 10}}), c.status}, 7},
            {{stack_of({{1, 10}, {2, 21}}), c.status}, 3},
        });
        MemoryArchiver archiver;
        ASSERT_TRUE(dump_flamegraphs(counts, archiver, names(), DropOutermost()));
        const std::string label(c.label);
        EXPECT_EQ(split_lines(archiver.at("performance.prof")),
                  (std::vector<std::string>{
                      "app.py:20 (main);app.py:30 (work);" + label + " 12",
                      "[No Python stack];" + label + " 7",
                      "app.py:21 (main);" + label + " 3",
                  }));
    }
}

TEST(RuntimeFlamegraphs, ProfileKeepsOnlyTheStacksWorthDrawing) {
    // 150 stacks seen once each: 149 explain more than 99% of the 150 samples, so the last one
    // is left out of the profile (and of the pictures).
    std::vector<std::pair<CallstackStatusKey, size_t>> entries;
    for (uint32_t line = 1; line <= 150; ++line)
        entries.push_back({{stack_of({{2, line}}), ThreadStatus::Running}, 1});
    const CallstackCounts counts = counts_of(std::move(entries));
    MemoryArchiver archiver;
    ASSERT_TRUE(dump_flamegraphs(counts, archiver, names(), KeepAll()));
    const std::vector<std::string> lines = split_lines(archiver.at("performance.prof"));
    EXPECT_EQ(lines.size(), 149u);
    for (const std::string& line : lines)
        EXPECT_TRUE(line.ends_with("\u27A4 CPU \u27A4 1")) << line;
}

TEST(RuntimeFlamegraphs, StyleBlockTakesThePlaceOfTheClosingTag) {
    const CallstackCounts counts = counts_of({
        {{stack_of({{2, 20}}), ThreadStatus::Running}, 5},
    });
    EXPECT_EQ(runtime_style_block(),
              "<style type=\"text/css\">\n.waiting-frame rect { fill: #ffb264; }\n"
              ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
              ".running-frame rect { fill: #b2b2ff; }\n</style></svg>");
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        auto svg = render_runtime_flamegraph(counts, reversed, names(), KeepAll());
        ASSERT_TRUE(svg) << svg.error().chain();
        // The block ends the file, with no line end, and it appears once.
        EXPECT_TRUE(svg->ends_with(runtime_style_block()));
        EXPECT_EQ(svg->find("<style type=\"text/css\">\n.waiting"),
                  svg->size() - runtime_style_block().size());
        // Still one well-formed document: the block is a child of the outermost element, after
        // the frames.
        Picture picture = parse_picture(*svg);
        ASSERT_NE(picture.root, nullptr);
        ASSERT_FALSE(picture.root->children.empty());
        const svgdom::Node& last = *picture.root->children.back();
        EXPECT_EQ(last.tag, "style");
        EXPECT_NE(last.text.find(".running-frame rect { fill: #b2b2ff; }"), std::string::npos);
    }
}

TEST(RuntimeFlamegraphs, ReversedGraphDiffersOnlyInStackOrder) {
    const CallstackCounts counts = counts_of({
        {{stack_of({{1, 10}, {2, 20}}), ThreadStatus::Running}, 6},
        {{stack_of({{1, 10}, {3, 30}}), ThreadStatus::Running}, 3},
        {{stack_of({{1, 10}, {3, 30}, {4, 40}}), ThreadStatus::Waiting}, 1},
    });
    MemoryArchiver archiver;
    ASSERT_TRUE(dump_flamegraphs(counts, archiver, names(), KeepAll()));
    const std::string& normal_svg = archiver.at("performance.svg");
    const std::string& reversed_svg = archiver.at("performance-reversed.svg");
    Picture normal = parse_picture(normal_svg);
    Picture reversed = parse_picture(reversed_svg);

    // Same heading, same subtitle (inserted after rendering, placeholder gone), same style.
    for (const Picture* p : {&normal, &reversed}) {
        EXPECT_EQ(text_of(*p, "title"), "Runtime flamegraph");
        EXPECT_EQ(text_of(*p, "subtitle"), kSubtitle);
    }
    for (const std::string* svg : {&normal_svg, &reversed_svg}) {
        EXPECT_EQ(svg->find("__KOV-SUBTITLE-HERE__"), std::string::npos);
        EXPECT_TRUE(svg->ends_with(runtime_style_block()));
    }

    // Normal order: under the root, the program's outermost frame; the state frames are the
    // leaves. (Every Python frame is followed by its source-line frame, empty here.)
    const std::string module = "runner.py:10 (<module>)";
    EXPECT_EQ(normal.row(1), (std::map<std::string, std::string>{{module, "10"}}));
    ASSERT_NE(normal.find("\u29D7 Waiting \u29D7"), nullptr);
    EXPECT_EQ(normal.find("\u29D7 Waiting \u29D7")->y, normal.rows.back());

    // Reversed: the state frames come first, merged over all stacks; the outermost frame ends
    // each stack, at the depth of that stack.
    EXPECT_EQ(reversed.row(1), (std::map<std::string, std::string>{
                                   {"\u27A4 CPU \u27A4", "9"}, {"\u29D7 Waiting \u29D7", "1"}}));
    ASSERT_NE(reversed.find(module), nullptr);
    EXPECT_EQ(reversed.row(reversed.rows.size() - 1),
              (std::map<std::string, std::string>{{module, "1"}}));

    // The same frames with the same total counts are drawn in both.
    auto totals = [](const Picture& p) {
        std::map<std::string, long> out;
        for (const Frame& f : p.frames) out[f.name] += std::stol(f.count);
        return out;
    };
    EXPECT_EQ(totals(normal), totals(reversed));
}

TEST(RuntimeFlamegraphs, StateFramesCarryTheirClassOnTheElementHoldingTheirRectangle) {
    const CallstackCounts counts = counts_of({
        {{stack_of({{2, 20}}), ThreadStatus::Running}, 8},
        {{stack_of({{2, 20}}), ThreadStatus::Waiting}, 6},
        {{stack_of({{2, 20}}), ThreadStatus::Uninterruptible}, 4},
        {{stack_of({{2, 20}}), ThreadStatus::Other}, 2},
    });
    const std::pair<std::string, std::string> expected[] = {
        {"\u27A4 CPU \u27A4", "frame running-frame"},
        {"\u29D7 Waiting \u29D7", "frame waiting-frame"},
        {"\u29D7 Uninterruptible wait \u29D7", "frame waiting-frame"},
        {"? Other ?", "frame waiting-frame"},
    };
    MemoryArchiver archiver;
    ASSERT_TRUE(dump_flamegraphs(counts, archiver, names(), KeepAll()));
    for (const char* path : {"performance.svg", "performance-reversed.svg"}) {
        SCOPED_TRACE(path);
        Picture picture = parse_picture(archiver.at(path));
        for (const auto& [label, cls] : expected) {
            const Frame* frame = picture.find(label);
            ASSERT_NE(frame, nullptr) << label;
            EXPECT_EQ(frame->class_name, cls) << label;
        }
        // Frames of Python code get no state class.
        const Frame* main = picture.find("app.py:20 (main)");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->class_name, "frame");
    }
}

TEST(RuntimeFlamegraphs, PicturesShowSourceLinesAndTheProfileDoesNot) {
    // A real source file read through the interpreter: its line holds blanks and a ";", which
    // the folded syntax cannot carry as they are.
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "runtime_graph_source.py";
    {
        std::ofstream out(file);
        out << "def work():\n    a = 1;  b = 2\n";
    }
    testing::ensure_python();
    FakeFunctions functions;
    functions.names = {{3, {"work", file.string()}}};
    const CallstackCounts counts = counts_of({
        {{stack_of({{3, 2}}), ThreadStatus::Running}, 4},
    });
    MemoryArchiver archiver;
    ASSERT_TRUE(dump_flamegraphs(counts, archiver, functions, KeepAll()));
    std::filesystem::remove(file);

    EXPECT_EQ(archiver.at("performance.prof"), file.string() + ":2 (work);\u27A4 CPU \u27A4 4");
    const std::string nbsp = "\u00A0";
    const std::string source = nbsp + nbsp + nbsp + nbsp + "a" + nbsp + "=" + nbsp + "1;" + nbsp +
                               nbsp + "b" + nbsp + "=" + nbsp + "2";
    for (const char* path : {"performance.svg", "performance-reversed.svg"}) {
        SCOPED_TRACE(path);
        Picture picture = parse_picture(archiver.at(path));
        const Frame* line = picture.find(source);
        ASSERT_NE(line, nullptr) << archiver.at(path);
        EXPECT_EQ(line->count, "4");
    }
}

TEST(RuntimeFlamegraphs, FirstFailureEndsTheDump) {
    const CallstackCounts counts = counts_of({
        {{stack_of({{2, 20}}), ThreadStatus::Waiting}, 3},
    });
    const std::vector<std::string> order = {"performance.prof", "performance.svg",
                                            "performance-reversed.svg"};
    for (size_t refused = 0; refused < order.size(); ++refused) {
        SCOPED_TRACE(order[refused]);
        MemoryArchiver archiver;
        archiver.refuse = order[refused];
        Status status = dump_flamegraphs(counts, archiver, names(), KeepAll());
        ASSERT_FALSE(status);
        // The archive's own error, without context: the caller adds it.
        EXPECT_EQ(status.error().chain(), "disk full");
        EXPECT_EQ(archiver.paths(),
                  std::vector<std::string>(order.begin(), order.begin() + refused));
    }

    // Counts that are all zero leave the renderer nothing to draw: its message ends the dump
    // after the profile.
    MemoryArchiver archiver;
    Status status = dump_flamegraphs(counts_of({{{stack_of({{2, 20}}), ThreadStatus::Running}, 0}}),
                                     archiver, names(), KeepAll());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chain(), "No stack counts found");
    EXPECT_EQ(archiver.paths(), std::vector<std::string>{"performance.prof"});
    EXPECT_EQ(archiver.at("performance.prof"), "");
}

}  // namespace
}  // namespace quorvex::performance::report
