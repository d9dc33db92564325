/*
 * Produces randomised retry delays around an interval that grows by a fixed factor up to a cap,
 * within a total time budget. The clock and random source can be injected. next_delay reads start_
 * and updates current_interval_ on each call.
 */
#include "vrk_client/backoff.h"

#include <algorithm>
#include <random>

namespace quorvex::vrk_client {
namespace {

double default_random() {
    // Each thread has its own generator, seeded once from random_device, so no lock is needed.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

// Empty function objects are replaced by the steady clock and default_random. start_ is read
// through now_, so a test clock also sets the budget's start.
ExponentialBackoff::ExponentialBackoff(Settings settings, std::function<Clock::time_point()> now,
                                       std::function<double()> random)
    : settings_(settings),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      random_(random ? std::move(random) : default_random),
      start_(now_()),
      current_interval_(settings.initial_interval) {}

std::optional<std::chrono::nanoseconds> ExponentialBackoff::next_delay() {
    using std::chrono::nanoseconds;
    nanoseconds elapsed = now_() - start_;
    if (elapsed > settings_.max_elapsed_time) return std::nullopt;

    double interval = static_cast<double>(current_interval_.count());
    double delta = settings_.randomization_factor * interval;
    // The clamp keeps an injected value outside [0, 1] from pushing the delay past its range.
    double unit = std::clamp(random_(), 0.0, 1.0);
    // With a 50 ms interval and factor 0.25, delta is 12.5 ms and the delay falls between 37.5 and
    // 62.5 ms; a unit of 0.5 gives 50 ms.
    auto delay = nanoseconds(static_cast<int64_t>(interval - delta + unit * 2.0 * delta));

    double next = interval * settings_.multiplier;
    double cap = static_cast<double>(settings_.max_interval.count());
    // The intervals run 50, 100, 200 and 400 ms, then 800 ms is capped to 500 ms. The interval
    // moves on even when the check below returns nullopt.
    current_interval_ =
        next >= cap ? settings_.max_interval : nanoseconds(static_cast<int64_t>(next));

    if (elapsed + delay > settings_.max_elapsed_time) return std::nullopt;
    return delay;
}

}  // namespace quorvex::vrk_client
