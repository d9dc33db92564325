/*
 * Maps each thread state to how reports show it: a short legend text, the leaf-frame label used in
 * timelines, and a colour in RGB or CSS form. The frame-attribute text ties each leaf label to a
 * CSS class.
 */
#include "performance/status_presentation.h"

#include <fmt/format.h>

namespace quorvex::performance::report {

std::string_view display_text(ThreadStatus status) {
    switch (status) {
        case ThreadStatus::Running:
            return "CPU";
        case ThreadStatus::Waiting:
            return "Waiting";
        case ThreadStatus::Uninterruptible:
            return "Uninterruptible wait";
        case ThreadStatus::Other:
            break;
    }
    // The Other state and any value outside the enumerators both end here.
    return "Other";
}

std::string_view get_extended_name(ThreadStatus status) {
    switch (status) {
        case ThreadStatus::Running:
            return STATUS_RUNNING;
        case ThreadStatus::Waiting:
            return STATUS_WAITING;
        case ThreadStatus::Uninterruptible:
            return STATUS_UNINTERRUPTIBLE;
        case ThreadStatus::Other:
            break;
    }
    return STATUS_OTHER;
}

Rgb get_color(ThreadStatus status) {
    if (status == ThreadStatus::Running) return Rgb{178, 178, 255};
    return Rgb{255, 178, 100};
}

std::string get_css_color(ThreadStatus status) {
    Rgb c = get_color(status);
    // Components are written without padding, so every state except Running gives "#ffb264" (255,
    // 178, 100).
    return fmt::format("#{:x}{:x}{:x}", c.r, c.g, c.b);
}

std::string_view frame_attributes_text() {
    // Built once, on the first call. Waiting, Uninterruptible and Other all share the
    // waiting-frame class.
    static const std::string text = fmt::format(
        "{}\tclass=unstarted-frame\n{}\tclass=running-frame\n{}\tclass=waiting-frame\n"
        "{}\tclass=waiting-frame\n{}\tclass=waiting-frame\n{}\tclass=dead-frame\n",
        STATUS_UNSTARTED, STATUS_RUNNING, STATUS_WAITING, STATUS_UNINTERRUPTIBLE, STATUS_OTHER,
        STATUS_DEAD);
    return text;
}

}  // namespace quorvex::performance::report
