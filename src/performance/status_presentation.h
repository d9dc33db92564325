#pragma once

// How thread states look in reports: the leaf labels of flame graphs and timelines, the texts of
// chart legends, and the colours.

#include <cstdint>
#include <string>
#include <string_view>

#include "linux/threads.h"

namespace quorvex::performance::report {

using linux::ThreadStatus;

inline constexpr std::string_view STATUS_UNSTARTED = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr std::string_view STATUS_RUNNING = "\u27A4 CPU \u27A4";
inline constexpr std::string_view STATUS_WAITING = "\u29D7 Waiting \u29D7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u29D7 Uninterruptible wait \u29D7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
inline constexpr std::string_view STATUS_DEAD = "\u25AA (Finished thread) \u25AA";

struct Rgb {
    uint8_t r;
    uint8_t g;
    uint8_t b;
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

// "CPU", "Waiting", "Uninterruptible wait", "Other".
std::string_view display_text(ThreadStatus status);

// The leaf-frame label of a state (STATUS_RUNNING and friends).
std::string_view get_extended_name(ThreadStatus status);

// Running is blue-ish; every other state shares one orange.
Rgb get_color(ThreadStatus status);

// "#" and the three components in lower-case hexadecimal ("#b2b2ff").
std::string get_css_color(ThreadStatus status);

// The frame-attribute text handed to the flame-graph renderer: one line per state label, the
// label, a tab and the CSS class of its frames.
std::string_view frame_attributes_text();

}  // namespace quorvex::performance::report
