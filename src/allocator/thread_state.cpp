/*
 * Defines the per-thread tracking state and the process-wide count of checks in progress, plus two
 * out-of-line ThreadState methods: debug_text renders a state for assertion messages, and
 * enable_tracking turns NotTracking into Tracking {0}, using debug_text only when an assertion
 * build meets another state.
 */
#include "allocator/thread_state.h"

#include <fmt/format.h>

#include "util/panic.h"

namespace quorvex::allocator {

constinit thread_local ThreadState THREAD_STATE [[gnu::tls_model("initial-exec")]];
constinit std::atomic<int32_t> CALLS_TO_CHECK_TRACKING{0};

std::string ThreadState::debug_text() const {
    switch (kind()) {
        case ThreadStateKind::NotTracking:
            return "NotTracking";
        case ThreadStateKind::Tracking:
            // Doubled braces are fmt's escape for a literal brace.
            return fmt::format("Tracking {{ unsampled_allocated_bytes: {} }}",
                               unsampled_allocated_bytes());
        case ThreadStateKind::TemporarilyNotTracking:
            return fmt::format(
                "TemporarilyNotTracking {{ unsampled_allocated_bytes: {}, "
                "additional_no_tracking_counter: {} }}",
                unsampled_allocated_bytes(), additional_no_tracking_counter());
    }
    return "NotTracking";  // not reached: kind() is always one of the three
}

ThreadState ThreadState::enable_tracking() const {
#ifdef QUORVEX_ASSERTIONS
    if (*this != not_tracking()) [[unlikely]] {
        // The text is built on this thread; nothing of it may be recorded.
        NoTracking no_tracking = prevent_tracking();
        panicf("assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`", debug_text(),
               not_tracking().debug_text());
    }
#endif
    // In an optimised build, a held guard or an existing count is returned unchanged rather than
    // lost.
    if (kind() == ThreadStateKind::NotTracking) return tracking(0);
    return *this;
}

void enable_tracking_on_thread_start() { THREAD_STATE = THREAD_STATE.enable_tracking(); }

}  // namespace quorvex::allocator
