/*
 * Checks that drop_guard runs its function exactly once when its scope ends, whether by return or
 * by exception. Moving a guard hands the call over to the new owner, and the function's captured
 * state is released by the time the scope ends.
 */
#include "util/drop_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quorvex::util {
namespace {

int leave_early(int& runs, bool early) {
    auto guard = drop_guard([&runs] { ++runs; });
    if (early) return 1;
    return 2;
}

TEST(DropGuard, RunsOnceHoweverTheScopeEnds) {
    int runs = 0;
    EXPECT_EQ(leave_early(runs, true), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(leave_early(runs, false), 2);
    EXPECT_EQ(runs, 2);

    runs = 0;
    // Leaving the block by a throw still runs the guard, during unwinding.
    EXPECT_THROW(
        {
            auto guard = drop_guard([&runs] { ++runs; });
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 1);
}

TEST(DropGuard, MovedGuardRunsOnceAtItsNewOwnersEnd) {
    int runs = 0;
    std::optional<DropGuard<std::function<void()>>> outer;
    {
        auto guard = drop_guard(std::function<void()>([&runs] { ++runs; }));
        outer.emplace(std::move(guard));
    }
    // The moved-from guard ran nothing when its own scope ended.
    EXPECT_EQ(runs, 0);
    outer.reset();
    EXPECT_EQ(runs, 1);
}

TEST(DropGuard, FunctionStateIsDestroyedBeforeReturning) {
    // The function is taken out of the guard before it runs: a guard whose function owns
    // resources releases them exactly once.
    auto counter = std::make_shared<int>(0);
    std::weak_ptr<int> watch = counter;
    {
        auto guard = drop_guard([c = std::move(counter)] { ++*c; });
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorvex::util
