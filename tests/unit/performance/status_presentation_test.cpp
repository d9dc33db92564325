/*
 * Tests the presentation table for thread states. For each of the four sampled states, one test
 * compares the short display text, the leaf label wrapped in marker characters, the RGB colour and
 * the CSS hex colour. It also checks the labels for unstarted and finished threads. A second test
 * compares the tab-separated text that gives every label a frame class.
 */
#include "performance/status_presentation.h"

#include <gtest/gtest.h>

namespace quorvex::performance::report {
namespace {

TEST(StatusPresentation, TextsAndColoursOfEveryState) {
    struct Case {
        ThreadStatus status;
        const char* display;
        const char* leaf;
        Rgb color;
        const char* css;
    };
    // Waiting, Uninterruptible and Other share one colour and only Running has its own; each CSS
    // string is its RGB in hex, e.g. 178, 178, 255 becomes b2b2ff.
    const Case cases[] = {
        {ThreadStatus::Running, "CPU", "\xE2\x9E\xA4 CPU \xE2\x9E\xA4", {178, 178, 255}, "#b2b2ff"},
        {ThreadStatus::Waiting,
         "Waiting",
         "\xE2\xA7\x97 Waiting \xE2\xA7\x97",
         {255, 178, 100},
         "#ffb264"},
        {ThreadStatus::Uninterruptible,
         "Uninterruptible wait",
         "\xE2\xA7\x97 Uninterruptible wait \xE2\xA7\x97",
         {255, 178, 100},
         "#ffb264"},
        {ThreadStatus::Other, "Other", "? Other ?", {255, 178, 100}, "#ffb264"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_text(c.status), c.display);
        EXPECT_EQ(get_extended_name(c.status), c.leaf);
        EXPECT_EQ(get_color(c.status), c.color);
        EXPECT_EQ(get_css_color(c.status), c.css);
    }
    EXPECT_EQ(STATUS_UNSTARTED, "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7");
    EXPECT_EQ(STATUS_DEAD, "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA");
}

TEST(StatusPresentation, FrameAttributesGiveEachLabelItsClass) {
    // The order is fixed: unstarted, the four sampled states, then finished. All three
    // waiting-type labels map to the single waiting-frame class.
    EXPECT_EQ(frame_attributes_text(),
              "\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7\tclass=unstarted-frame\n"
              "\xE2\x9E\xA4 CPU \xE2\x9E\xA4\tclass=running-frame\n"
              "\xE2\xA7\x97 Waiting \xE2\xA7\x97\tclass=waiting-frame\n"
              "\xE2\xA7\x97 Uninterruptible wait \xE2\xA7\x97\tclass=waiting-frame\n"
              "? Other ?\tclass=waiting-frame\n"
              "\xE2\x96\xAA (Finished thread) \xE2\x96\xAA\tclass=dead-frame\n");
}

}  // namespace
}  // namespace quorvex::performance::report
