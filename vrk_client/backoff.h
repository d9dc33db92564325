#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace quorvex::vrk_client {

// Exponential back-off with randomised delays and a budget of elapsed time.
//
// The interval starts at `initial_interval` and is multiplied by `multiplier` after each delay,
// up to `max_interval`. Each delay is drawn uniformly from the interval minus to plus
// `randomization_factor` of it. No delay is given once the time since construction exceeds
// `max_elapsed_time`, or when that time plus the drawn delay would exceed it.
class ExponentialBackoff {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(50);
        double randomization_factor = 0.25;
        double multiplier = 2.0;
        std::chrono::nanoseconds max_interval = std::chrono::milliseconds(500);
        std::chrono::nanoseconds max_elapsed_time = std::chrono::minutes(15);
    };

    // `now` and `random` may be given for tests; `random` returns a value in [0, 1].
    explicit ExponentialBackoff(Settings settings, std::function<Clock::time_point()> now = {},
                                std::function<double()> random = {});

    std::optional<std::chrono::nanoseconds> next_delay();

    // The interval the next delay is drawn around.
    std::chrono::nanoseconds current_interval() const { return current_interval_; }

  private:
    Settings settings_;
    std::function<Clock::time_point()> now_;
    std::function<double()> random_;
    Clock::time_point start_;
    std::chrono::nanoseconds current_interval_;
};

}  // namespace quorvex::vrk_client
