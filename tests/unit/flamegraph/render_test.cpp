#include "flamegraph/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "svg_dom.h"

namespace quorvex::flamegraph::render {
namespace {

struct Frame {
    std::string name;  // the frame text, from the tooltip
    std::string tooltip;
    std::string label;  // the drawn text
    std::string cls;
    std::string style;
    double x, y, w, h;  // x and w in pixels at the nominal width
    std::string fill;
};

// A horizontal length of a frame, in percent of the frames' area, turned into pixels of the
// area as drawn at the nominal width.
double percent_of(const svgdom::Node& node, std::string_view name, double area) {
    const std::string value = node.attr_or(name);
    if (value.empty() || value.back() != '%') {
        ADD_FAILURE() << name << "=\"" << value << "\" is not a percentage";
        return NAN;
    }
    return std::stod(value) / 100.0 * area;
}

struct Picture {
    std::string svg;
    std::unique_ptr<svgdom::Node> root;
    std::vector<Frame> frames;

    std::vector<Frame> named(std::string_view name) const {
        std::vector<Frame> out;
        for (const Frame& f : frames) {
            if (f.name == name) out.push_back(f);
        }
        return out;
    }
    const Frame& one(std::string_view name) const {
        auto all = named(name);
        if (all.size() != 1) {
            ADD_FAILURE() << "expected one frame named " << name << ", found " << all.size();
            static Frame none{};
            return none;
        }
        return frames[static_cast<size_t>(
            std::find_if(frames.begin(), frames.end(),
                         [&](const Frame& f) { return f.name == name; }) -
            frames.begin())];
    }
};

// Renders and checks that the document is well-formed for both parsers, then collects frames.
Picture draw(const std::vector<std::string>& lines, const Options& options = {}) {
    Picture p;
    auto svg = render(lines, options);
    if (!svg) {
        ADD_FAILURE() << "render failed: " << svg.error().chain();
        return p;
    }
    p.svg = *svg;
    std::string error;
    p.root = svgdom::parse(p.svg, error);
    if (!p.root) {
        ADD_FAILURE() << "not well-formed: " << error;
        return p;
    }
    const svgdom::Node* frames = p.root->find_id("frames");
    if (frames == nullptr) {
        ADD_FAILURE() << "no frames element";
        return p;
    }
    const double area_x = frames->number("x");
    const double area_w = frames->number("width");
    for (const auto& g : frames->children) {
        EXPECT_EQ(g->tag, "g");
        const svgdom::Node* title = g->child("title");
        const svgdom::Node* rect = g->child("rect");
        // A frame too narrow for a label has no text element.
        const svgdom::Node* text = g->child("text");
        if (!title || !rect) {
            ADD_FAILURE() << "frame without title or rect";
            continue;
        }
        Frame f;
        f.tooltip = title->text;
        f.name = f.tooltip.substr(0, f.tooltip.rfind(" ("));
        f.cls = g->attr_or("class");
        f.style = g->attr_or("style");
        f.x = area_x + percent_of(*rect, "x", area_w);
        f.y = rect->number("y");
        f.w = percent_of(*rect, "width", area_w);
        if (text != nullptr) {
            f.label = text->text;
            EXPECT_NE(f.label, "");
            // The label starts 3 pixels into its frame, at any width.
            EXPECT_EQ(text->attr_or("x"), rect->attr_or("x"));
            EXPECT_EQ(text->attr_or("dx"), "3");
        }
        f.h = rect->number("height");
        f.fill = rect->attr_or("fill");
        p.frames.push_back(f);
    }
    return p;
}

int green_of(const std::string& fill) {
    int r, g, b;
    EXPECT_EQ(std::sscanf(fill.c_str(), "rgb(%d,%d,%d)", &r, &g, &b), 3) << fill;
    return g;
}

TEST(FlamegraphRender, DocumentIsWellFormedForHostileTextAndEveryLayout) {
    const std::vector<std::string> lines = {
        "main;a&b<c>;\"quoted\" 'single' 3",
        "main;ctl\x01\x1f;bad\xff\xfe utf 2",
        "main;\xE6\xBC\xA2\xE5\xAD\x97 wide;]]> cdata end 1",
        "main;emoji \xF0\x9F\x94\xA5 5",
        "main;tab\tinside 1",
    };
    std::vector<Options> variants(6);
    variants[1].pretty_xml = true;
    variants[2].direction = Direction::Inverted;
    variants[2].reverse_stack_order = true;
    variants[3].flame_chart = true;
    variants[3].background = FlatBackground{{252, 252, 252}};
    variants[4].title = "<T&itle>";
    variants[4].subtitle = "sub \"title\" & more";
    variants[4].count_name = "<unit>";
    variants[4].name_type = "Name\"</script>]]>";
    variants[5].color_diffusion = true;
    variants[5].frame_attributes["main"] = {"c&lt", "fill:<red>"};
    for (size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE(v);
        Picture p = draw(lines, variants[v]);
        ASSERT_TRUE(p.root);
        EXPECT_EQ(svgdom::python_xml_error(p.svg), "");
        // Valid text survives escaping exactly.
        EXPECT_EQ(p.one("a&b<c>").tooltip.substr(0, 7), "a&b<c> ");
        EXPECT_EQ(p.named("\"quoted\" 'single'").size(), 1u);
        EXPECT_EQ(p.named("\xE6\xBC\xA2\xE5\xAD\x97 wide").size(), 1u);
        EXPECT_EQ(p.named("]]> cdata end").size(), 1u);
        EXPECT_EQ(p.named("tab\tinside").size(), 1u);
        // Characters XML cannot carry are replaced, not dropped silently into a broken file.
        EXPECT_EQ(p.named("ctl\xEF\xBF\xBD\xEF\xBF\xBD").size(), 1u);
        EXPECT_EQ(p.named("bad\xEF\xBF\xBD\xEF\xBF\xBD utf").size(), 1u);
    }
    Picture titled = draw(lines, variants[4]);
    ASSERT_TRUE(titled.root);
    EXPECT_EQ(titled.root->find_id("title")->text, "<T&itle>");
    EXPECT_EQ(titled.root->find_id("subtitle")->text, "sub \"title\" & more");
    EXPECT_NE(titled.one("main").tooltip.find(" <unit>, "), std::string::npos);
}

TEST(FlamegraphRender, FramesElementClosesLastAndTheHooksCallersRelyOnExist) {
    Picture p = draw({"a;b 1", "a;c 2"});
    ASSERT_TRUE(p.root);
    ASSERT_GE(p.svg.size(), 13u);
    EXPECT_EQ(p.svg.substr(p.svg.size() - 13), "</svg></svg>\n");
    ASSERT_FALSE(p.root->children.empty());
    EXPECT_EQ(p.root->children.back()->attr_or("id"), "frames");
    EXPECT_EQ(p.root->find_id("title")->tag, "text");
    EXPECT_EQ(p.root->attr_or("onload"), "init(evt)");
    // The picture takes the width it is shown at and keeps its height: no viewBox to scale it
    // as a whole, and the frames' area between fixed margins (its width the nominal one until
    // the script fits it to the shown width).
    EXPECT_EQ(p.root->attr_or("width"), "100%");
    EXPECT_EQ(p.root->attr("viewBox"), nullptr);
    EXPECT_GT(p.root->number("height"), 0);
    EXPECT_EQ(p.root->children.back()->attr_or("x"), "10");
    EXPECT_EQ(p.root->children.back()->attr_or("width"), "1180");
    const svgdom::Node* script = p.root->child("script");
    ASSERT_NE(script, nullptr);
    EXPECT_NE(script->text.find("function zoom(obj)"), std::string::npos);
    EXPECT_NE(script->text.find("function search("), std::string::npos);

    Options pretty;
    pretty.pretty_xml = true;
    Picture q = draw({"a;b 1", "a;c 2"}, pretty);
    ASSERT_TRUE(q.root);
    EXPECT_EQ(q.root->children.back()->attr_or("id"), "frames");
    EXPECT_NE(q.svg.find("\n    <svg id=\"frames\""), std::string::npos);
    EXPECT_NE(q.svg.find("\n        <g class=\"frame\">\n            <title>"), std::string::npos);
    EXPECT_EQ(q.svg.substr(q.svg.size() - 18), "    </svg>\n</svg>\n");
    // Indentation changes nothing drawn.
    ASSERT_EQ(p.frames.size(), q.frames.size());
    for (size_t i = 0; i < p.frames.size(); ++i) {
        EXPECT_EQ(p.frames[i].tooltip, q.frames[i].tooltip);
        EXPECT_EQ(p.frames[i].x, q.frames[i].x);
        EXPECT_EQ(p.frames[i].w, q.frames[i].w);
    }
}

TEST(FlamegraphRender, MergesEqualPathsAndShowsCountsAndShares) {
    Picture p =
        draw({"a;b 1", "c 2", "a;b 3", "a;c 1", "garbage line", "d;e notanumber", "x -4", ""});
    ASSERT_TRUE(p.root);
    EXPECT_EQ(p.one("all").tooltip, "all (7 samples, 100.00%)");
    EXPECT_EQ(p.one("a").tooltip, "a (5 samples, 71.43%)");
    EXPECT_EQ(p.one("b").tooltip, "b (4 samples, 57.14%)");
    ASSERT_EQ(p.named("c").size(), 2u);  // a;c and the top-level c are different frames
    EXPECT_EQ(p.frames.size(), 5u);      // all, a, b, c (under a), c -- and nothing from bad lines
    const Frame& all = p.one("all");
    const Frame& a = p.one("a");
    EXPECT_NEAR(all.x, 10, 0.01);
    EXPECT_NEAR(all.w, 1180, 0.01);
    EXPECT_NEAR(a.w, 1180.0 * 5 / 7, 0.01);
    // Sorted by name: a left of c, b left of a's c.
    EXPECT_NEAR(a.x, 10, 0.01);
    EXPECT_NEAR(p.one("b").x, 10, 0.01);
}

TEST(FlamegraphRender, DecimalCountsFactorAndUnit) {
    Options options;
    options.factor = 1.0 / 1048576.0;
    options.count_name = "MiB";
    Picture p = draw({"a 1572864", "b 524288.5", "c 1048576"}, options);
    ASSERT_TRUE(p.root);
    EXPECT_EQ(p.one("a").tooltip, "a (1.50 MiB, 50.00%)");
    EXPECT_EQ(p.one("c").tooltip, "c (1 MiB, 33.33%)");
    Options everything;
    everything.min_width = 0;
    Picture q = draw({"a 1.5", "b 0.5", "c 12345678"}, everything);
    EXPECT_EQ(q.one("a").tooltip, "a (1.50 samples, 0.00%)");
    EXPECT_EQ(q.one("c").tooltip, "c (12,345,678 samples, 100.00%)");
}

TEST(FlamegraphRender, InvertedPutsTheRootOnTopStraightAtTheBottom) {
    const std::vector<std::string> lines = {"root;mid;leaf 2", "root;mid 1"};
    for (Direction direction : {Direction::Straight, Direction::Inverted}) {
        Options options;
        options.direction = direction;
        options.frame_height = 20;
        Picture p = draw(lines, options);
        ASSERT_TRUE(p.root);
        double all = p.one("all").y, root = p.one("root").y, mid = p.one("mid").y,
               leaf = p.one("leaf").y;
        double step = direction == Direction::Inverted ? 20 : -20;
        EXPECT_DOUBLE_EQ(root - all, step);
        EXPECT_DOUBLE_EQ(mid - root, step);
        EXPECT_DOUBLE_EQ(leaf - mid, step);
        double height = p.root->number("height");
        for (const Frame& f : p.frames) {
            EXPECT_GT(f.y, 0);
            EXPECT_LT(f.y + f.h, height);
        }
    }
}

TEST(FlamegraphRender, ReversedStackOrderMergesCallees) {
    const std::vector<std::string> lines = {"main;parse;alloc 3", "main;load;read;alloc 2",
                                            "main;load;read 4"};
    Options options;
    options.direction = Direction::Inverted;
    Picture normal = draw(lines, options);
    EXPECT_EQ(normal.named("alloc").size(), 2u);
    options.reverse_stack_order = true;
    Picture reversed = draw(lines, options);
    ASSERT_TRUE(reversed.root);
    const Frame& alloc = reversed.one("alloc");
    EXPECT_EQ(alloc.tooltip, "alloc (5 samples, 55.56%)");
    EXPECT_DOUBLE_EQ(alloc.y, reversed.one("all").y + options.frame_height);  // a top-level frame
    EXPECT_EQ(reversed.named("read").size(), 2u);  // under alloc, and at the top level
    EXPECT_EQ(reversed.named("main").size(), 3u);
}

TEST(FlamegraphRender, MinimumWidthDropsNarrowFramesAndWhatIsAboveThem) {
    const std::vector<std::string> lines = {"big;child 10000", "tiny;deep;deeper;deepest 1"};
    Options options;
    options.min_width = 0.5;  // tiny is 1180 / 10001 = 0.118 px wide
    Picture dropped = draw(lines, options);
    ASSERT_TRUE(dropped.root);
    for (const char* name : {"tiny", "deep", "deeper", "deepest"})
        EXPECT_TRUE(dropped.named(name).empty()) << name;
    EXPECT_EQ(dropped.frames.size(), 3u);
    options.min_width = 0.1;
    Picture kept = draw(lines, options);
    EXPECT_EQ(kept.named("deepest").size(), 1u);
    // The picture is only as tall as the frames it keeps.
    EXPECT_DOUBLE_EQ(kept.root->number("height") - dropped.root->number("height"),
                     2.0 * options.frame_height);
    // The total still counts the dropped stack.
    EXPECT_EQ(dropped.one("big").tooltip, "big (10,000 samples, 99.99%)");
}

// Many distinct deep stacks, as a long test-suite run has them: a deep runner shared by all,
// then each stack its own chain of calls down to one of a few leaves shared by many chains, with
// long-tailed counts. In the reversed graph every chain of callers of a shared leaf is a column
// of narrow frames as deep as the whole stack.
std::vector<std::string> deep_distinct_stacks(size_t stacks, size_t runner_depth) {
    uint64_t state = 7;
    const auto next = [&](uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    std::string runner;
    for (size_t i = 0; i < runner_depth; ++i) runner += "runner_" + std::to_string(i) + ";";
    std::vector<std::string> lines;
    for (size_t i = 0; i < stacks; ++i) {
        std::string line = runner + "test_" + std::to_string(i);
        for (uint64_t depth = 2 + next(24); depth > 0; --depth) {
            line += ";library_" + std::to_string(next(300));
        }
        line += ";leaf_" + std::to_string(next(next(2) == 0 ? 10 : 100));
        const uint64_t count = next(8) == 0 ? 20 + next(200) : 1 + next(6);
        lines.push_back(line + " " + std::to_string(count));
    }
    return lines;
}

// Beyond its budget of frames a picture keeps the widest: every frame it draws is drawn as the
// whole picture would draw it, every frame it leaves out is no wider than the narrowest it keeps
// (and, as wide, deeper), and every frame it keeps has its caller.
TEST(FlamegraphRender, BeyondItsBudgetAPictureKeepsTheWidestFramesOfWholeStacks) {
    const std::vector<std::string> lines = deep_distinct_stacks(1500, 30);
    struct Case {
        const char* what;
        bool reversed;
        bool chart;
    };
    for (const Case& c : {Case{"straight", false, false}, Case{"reversed", true, false},
                          Case{"flame chart", false, true}}) {
        SCOPED_TRACE(c.what);
        Options options;
        options.direction = Direction::Inverted;
        options.reverse_stack_order = c.reversed;
        options.flame_chart = c.chart;
        options.min_width = 0;
        options.max_frames = SIZE_MAX;
        const Picture whole = draw(lines, options);
        options.max_frames = 3000;
        const Picture kept = draw(lines, options);
        ASSERT_TRUE(whole.root && kept.root);
        ASSERT_GT(whole.frames.size(), 4 * options.max_frames);
        EXPECT_LE(kept.frames.size(), options.max_frames);
        EXPECT_GT(kept.frames.size(), options.max_frames / 2);

        const double root_y = whole.one("all").y;
        const auto depth = [&](const Frame& f) {
            return std::lround((f.y - root_y) / options.frame_height);
        };
        const auto key = [](const Frame& f) {
            return std::make_pair(std::lround(f.x * 1000), std::lround(f.y));
        };
        std::map<std::pair<long, long>, const Frame*> drawn;
        double narrowest = INFINITY;
        for (const Frame& f : kept.frames) {
            drawn[key(f)] = &f;
            narrowest = std::min(narrowest, f.w);
        }
        long deepest_of_narrowest = 0;
        for (const Frame& f : kept.frames) {
            if (f.w < narrowest + 1e-6) {
                deepest_of_narrowest = std::max(deepest_of_narrowest, depth(f));
            }
        }
        size_t left_out = 0;
        for (const Frame& f : whole.frames) {
            auto it = drawn.find(key(f));
            if (it != drawn.end()) {
                EXPECT_EQ(it->second->tooltip, f.tooltip);
                EXPECT_NEAR(it->second->w, f.w, 1e-6);
                EXPECT_EQ(it->second->label, f.label);
                continue;
            }
            ++left_out;
            EXPECT_LE(f.w, narrowest + 1e-6) << f.tooltip;
            if (std::fabs(f.w - narrowest) < 1e-6) {
                EXPECT_GT(depth(f), deepest_of_narrowest);
            }
        }
        EXPECT_EQ(left_out, whole.frames.size() - kept.frames.size());
        for (const Frame& f : kept.frames) {
            if (depth(f) == 0) continue;
            const bool has_caller =
                std::any_of(kept.frames.begin(), kept.frames.end(), [&](const Frame& caller) {
                    // Places are written to 0.0001 % of the width, 0.0012 px here.
                    return depth(caller) == depth(f) - 1 && caller.x <= f.x + 0.01 &&
                           caller.x + caller.w >= f.x + f.w - 0.01;
                });
            EXPECT_TRUE(has_caller) << f.tooltip;
        }
    }
}

// What a picture is drawn with by default stays a few thousand frames however many distinct deep
// stacks there are. Here about 29,000 frames are at least 0.2 px wide (4.6 MB drawn); a test
// suite's reversed runtime graph had about 219,000.
TEST(FlamegraphRender, DefaultsBoundAReversedGraphOfThousandsOfDeepStacks) {
    Options options;
    options.reverse_stack_order = true;
    options.min_width = 0.2;
    const std::vector<std::string> lines = deep_distinct_stacks(3000, 60);
    auto svg = render(lines, options);
    ASSERT_TRUE(svg) << svg.error().chain();
    size_t frames = 0;
    for (size_t at = svg->find("<g "); at != std::string::npos; at = svg->find("<g ", at + 1)) {
        ++frames;
    }
    EXPECT_LE(frames, 10'000u);
    EXPECT_LT(svg->size(), 3'000'000u);
}

TEST(FlamegraphRender, FlameChartDrawsSlotsInTimeOrderAndMergesOnlyAdjacentFrames) {
    // Newest slot first, as timelines hand them.
    const std::vector<std::string> lines = {"main;c 1", "main;b;x 1", "main;b;x 1", "main;a 1",
                                            "main;b 1"};
    Options options;
    options.flame_chart = true;
    Picture p = draw(lines, options);
    ASSERT_TRUE(p.root);
    const double slot = 1180.0 / 5;
    EXPECT_NEAR(p.one("main").w, 1180, 0.01);  // equal in every slot: one frame
    auto bs = p.named("b");
    ASSERT_EQ(bs.size(), 2u);  // b at slot 0 and b at slots 2-3 are not adjacent
    std::sort(bs.begin(), bs.end(), [](const Frame& l, const Frame& r) { return l.x < r.x; });
    EXPECT_NEAR(bs[0].x, 10, 0.01);
    EXPECT_NEAR(bs[0].w, slot, 0.01);
    EXPECT_NEAR(p.one("a").x, 10 + slot, 0.01);
    EXPECT_NEAR(bs[1].x, 10 + 2 * slot, 0.01);
    EXPECT_NEAR(bs[1].w, 2 * slot, 0.01);
    EXPECT_NEAR(p.one("x").x, 10 + 2 * slot, 0.01);
    EXPECT_NEAR(p.one("x").w, 2 * slot, 0.01);
    EXPECT_NEAR(p.one("c").x, 10 + 4 * slot, 0.01);
}

TEST(FlamegraphRender, NoSortKeepsInputOrderWhileSortingOrdersByName) {
    const std::vector<std::string> lines = {"zeta 1", "alpha 1", "zeta 1"};
    Options options;
    Picture sorted = draw(lines, options);
    EXPECT_LT(sorted.one("alpha").x, sorted.one("zeta").x);
    EXPECT_NEAR(sorted.one("zeta").w, 1180.0 * 2 / 3, 0.01);
    options.no_sort = true;
    Picture unsorted = draw(lines, options);
    auto zetas = unsorted.named("zeta");
    ASSERT_EQ(zetas.size(), 2u);
    EXPECT_LT(std::min(zetas[0].x, zetas[1].x), unsorted.one("alpha").x);
    EXPECT_GT(std::max(zetas[0].x, zetas[1].x), unsorted.one("alpha").x);
}

TEST(FlamegraphRender, FrameAttributesLandOnTheElementHoldingTheRectangle) {
    Options options;
    options.frame_attributes["\xE2\x9E\xA4 CPU \xE2\x9E\xA4"] = {"running-frame", ""};
    options.frame_attributes["wait"] = {"waiting-frame extra", "opacity:0.5"};
    Picture p =
        draw({"main;\xE2\x9E\xA4 CPU \xE2\x9E\xA4 3", "main;wait 1", "main;waiting 1"}, options);
    ASSERT_TRUE(p.root);
    EXPECT_EQ(p.one("\xE2\x9E\xA4 CPU \xE2\x9E\xA4").cls, "frame running-frame");
    EXPECT_EQ(p.one("wait").cls, "frame waiting-frame extra");
    EXPECT_EQ(p.one("wait").style, "opacity:0.5");
    EXPECT_EQ(p.one("waiting").cls, "frame");  // whole-name match only
    EXPECT_EQ(p.one("main").cls, "frame");
}

TEST(FlamegraphRender, LabelsAreCutToTheirFrameWithTwoDots) {
    const std::string long_name(200, 'x');
    Options options;
    options.font_size = 10;
    options.font_width = 0.6;  // 6 px per character
    Picture p =
        draw({"short 100", long_name + " 100", "mid_name_of_frame 14", "narrowest 1"}, options);
    ASSERT_TRUE(p.root);
    for (const Frame& f : p.frames) {
        SCOPED_TRACE(f.name);
        size_t chars = f.label.size();
        if (!f.label.empty()) {
            EXPECT_LE(chars * 6.0, f.w - 6 + 1e-9);  // never wider than the frame
        }
        if (f.label != f.name && !f.label.empty()) {
            EXPECT_EQ(f.label.substr(chars - 2), "..");
            EXPECT_EQ(f.name.substr(0, chars - 2), f.label.substr(0, chars - 2));
            EXPECT_GT((chars + 1) * 6.0, f.w - 6);  // and cut no shorter than needed
        }
    }
    EXPECT_EQ(p.one("short").label, "short");
    EXPECT_EQ(p.one(long_name).label.substr(p.one(long_name).label.size() - 2), "..");
    EXPECT_EQ(p.one("narrowest").label, "");                     // 5.5 px: not even "n.."
    EXPECT_EQ(p.one("mid_name_of_frame").label, "mid_name_..");  // 76.8 px wide: 11 columns
}

TEST(FlamegraphRender, ColoursAndBackground) {
    const std::vector<std::string> lines = {"wide;w2 90", "narrow 10"};
    Options options;
    options.color_diffusion = true;
    Picture p = draw(lines, options);
    ASSERT_TRUE(p.root);
    EXPECT_LT(green_of(p.one("wide").fill), green_of(p.one("w2").fill) + 1);
    EXPECT_LT(green_of(p.one("wide").fill), green_of(p.one("narrow").fill));
    EXPECT_EQ(p.one("all").fill, "rgb(255,0,0)");
    EXPECT_NE(p.svg.find("linearGradient"), std::string::npos);

    // Without diffusion the colour follows the name, whatever the width.
    Picture by_name = draw({"same 1", "other;same 50"});
    auto same = by_name.named("same");
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].fill, same[1].fill);

    options.background = FlatBackground{{252, 252, 252}};
    Picture flat = draw(lines, options);
    EXPECT_EQ(flat.svg.find("linearGradient"), std::string::npos);
    bool found = false;
    for (const auto& child : flat.root->children) {
        if (child->tag == "rect" && child->attr_or("fill") == "rgb(252,252,252)") found = true;
    }
    EXPECT_TRUE(found);
}

TEST(FlamegraphRender, ErrorsForNothingToDrawAndBadOptions) {
    auto empty = render(std::vector<std::string>{}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain(), "No stack counts found");
    EXPECT_FALSE(render(std::vector<std::string>{"only garbage", "a 0"}, {}));

    std::vector<Options> bad(5);
    bad[0].factor = 0;
    bad[1].font_type = "mono</style>";
    bad[2].frame_height = 0;
    bad[3].font_size = -1;
    bad[4].min_width = NAN;
    bad.emplace_back().max_frames = 0;
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(render(std::vector<std::string>{"a 1"}, bad[i])) << i;
}

}  // namespace
}  // namespace quorvex::flamegraph::render
