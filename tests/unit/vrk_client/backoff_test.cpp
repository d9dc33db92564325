/*
 * Tests ExponentialBackoff with an injected clock and random draw so each delay is exact. With
 * default settings the interval starts at 50 ms and doubles up to a 500 ms cap. Each delay is that
 * interval scaled by a factor from 0.75 to 1.25 chosen by the draw, and no delay is given once it
 * would end past a 900 s budget.
 */
#include "vrk_client/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvex::vrk_client {
namespace {

using namespace std::chrono_literals;
using Clock = ExponentialBackoff::Clock;

struct FakeClock {
    Clock::time_point now{};
};

// Takes count delays from default settings with a fixed draw and a clock that never moves, so the
// budget is never spent.
std::vector<std::chrono::nanoseconds> delays(double draw, size_t count) {
    FakeClock clock;
    ExponentialBackoff backoff(
        {}, [&] { return clock.now; }, [=] { return draw; });
    std::vector<std::chrono::nanoseconds> out;
    for (size_t i = 0; i < count; ++i) out.push_back(*backoff.next_delay());
    return out;
}

TEST(ExponentialBackoff, IntervalsDoubleUpToTheCapAndAreRandomisedByAQuarter) {
    using std::chrono::microseconds;
    using V = std::vector<std::chrono::nanoseconds>;
    // Draw 0.5 gives the plain interval, draw 0 gives 0.75 times (50 ms to 37.5 ms) and draw 1
    // gives 1.25 times (the 500 ms cap to 625 ms). The factor is therefore 0.75 + draw * 0.5.
    EXPECT_EQ(delays(0.5, 7), (V{50ms, 100ms, 200ms, 400ms, 500ms, 500ms, 500ms}));
    EXPECT_EQ(delays(0.0, 6), (V{37500us, 75ms, 150ms, 300ms, 375ms, 375ms}));
    EXPECT_EQ(delays(1.0, 6), (V{62500us, 125ms, 250ms, 500ms, 625ms, 625ms}));
}

TEST(ExponentialBackoff, RandomDrawsStayWithinAQuarterOfTheInterval) {
    // Uses the real clock and random source, so only the band from 0.75 to 1.25 times each
    // interval can be checked.
    ExponentialBackoff backoff({});
    for (std::chrono::nanoseconds interval :
         {50ms, 100ms, 200ms, 400ms, 500ms, 500ms, 500ms, 500ms}) {
        auto delay = *backoff.next_delay();
        EXPECT_GE(delay, interval * 3 / 4);
        EXPECT_LE(delay, interval * 5 / 4);
    }
}

TEST(ExponentialBackoff, StopsWhenTheElapsedBudgetIsSpent) {
    FakeClock clock;
    ExponentialBackoff backoff(
        {}, [&] { return clock.now; }, [] { return 0.5; });
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(backoff.next_delay());  // interval now at its 500 ms cap

    // A delay that would end past the budget is not given.
    clock.now = Clock::time_point{} + 900s - 600ms;
    // At 900 s minus 600 ms, a 500 ms delay ends 100 ms inside the budget and is given. At 900 s
    // minus 499 ms it would end 1 ms past the budget, and past 900 s nothing is left.
    EXPECT_EQ(backoff.next_delay(), 500ms);
    clock.now = Clock::time_point{} + 900s - 499ms;
    EXPECT_EQ(backoff.next_delay(), std::nullopt);
    clock.now = Clock::time_point{} + 900s + 1ms;
    EXPECT_EQ(backoff.next_delay(), std::nullopt);
}

}  // namespace
}  // namespace quorvex::vrk_client
