#include "allocator/thread_state.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "util/panic.h"

namespace quorvex::allocator {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

ThreadState NT() { return ThreadState::not_tracking(); }
ThreadState T(uint32_t n) { return ThreadState::tracking(n); }
ThreadState TNT(uint32_t n, uint16_t c) { return ThreadState::temporarily_not_tracking(n, c); }

// Thread-local state outlives a test on the main thread; every scenario runs on a fresh thread,
// which starts in NotTracking as every thread does.
void on_new_thread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

TEST(ThreadState, SamplingDecisionTable) {
    struct Case {
        ThreadState before;
        uint64_t size;
        std::optional<uint64_t> weight;
        ThreadState after;
    };
    const Case cases[] = {
        // The boundary is "at least 1 MiB", and the weight is the whole count.
        {T(0), MiB, MiB, T(0)},
        {T(0), MiB - 1, std::nullopt, T(MiB - 1)},
        {T(MiB - 1), 1, MiB, T(0)},
        {T(MiB - 2), 1, std::nullopt, T(MiB - 1)},
        {T(5), 10 * MiB, 10 * MiB + 5, T(0)},
        {T(0), 0, std::nullopt, T(0)},
        // A weight beyond 32 bits is kept whole.
        {T(7), uint64_t{1} << 40, (uint64_t{1} << 40) + 7, T(0)},
        // The count is 64-bit arithmetic that wraps: a size just below 2^64 is sampled with its
        // own weight, or brings the count back to a few bytes.
        {T(0), UINT64_MAX, UINT64_MAX, T(0)},
        {T(5), UINT64_MAX - 2, std::nullopt, T(2)},
        // Not tracking: nothing counted, the state unchanged, however large the allocation.
        {NT(), 10 * MiB, std::nullopt, NT()},
        {TNT(700, 0), 10 * MiB, std::nullopt, TNT(700, 0)},
        {TNT(700, 3), 1, std::nullopt, TNT(700, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.debug_text() + " size " + std::to_string(c.size));
        const auto decision = c.before.should_sample_allocation(c.size);
        EXPECT_EQ(decision.sampled_weight(), c.weight);
        EXPECT_EQ(decision.next, c.after) << decision.next.debug_text();
    }
}

// The thread's cell follows the decisions: a million one-byte allocations sample nothing, the
// next one is sampled with the full MiB, and counting starts again from 0.
TEST(ThreadState, OneByteAllocationsSampleExactlyAtOneMiB) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        uint64_t sampled = 0;
        for (uint64_t i = 0; i < MiB - 1; ++i) sampled += should_sample_allocation(1) != 0;
        EXPECT_EQ(sampled, 0u);
        EXPECT_EQ(THREAD_STATE, T(MiB - 1));
        EXPECT_EQ(should_sample_allocation(1), MiB);
        EXPECT_EQ(THREAD_STATE, T(0));
        EXPECT_EQ(should_sample_allocation(MiB - 1), 0u);
        EXPECT_EQ(should_sample_allocation(3), MiB + 2);
    });
}

TEST(ThreadState, SamplingIsDeterministicPerThread) {
    // The same sequence of sizes samples the same allocations on any thread.
    auto run = [] {
        std::vector<std::pair<size_t, uint64_t>> samples;
        on_new_thread([&] {
            enable_tracking_on_thread_start();
            uint64_t size = 12345;
            for (size_t i = 0; i < 20000; ++i) {
                size = (size * 6364136223846793005ULL + 1442695040888963407ULL);
                if (const uint64_t w = should_sample_allocation((size >> 40) % 4096))
                    samples.emplace_back(i, w);
            }
        });
        return samples;
    };
    auto first = run();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, run());
}

TEST(ThreadState, GuardTransitionsTable) {
    struct Case {
        ThreadState before;
        ThreadState after_increment;
        ThreadState after_decrement;  // decrement applied to after_increment
    };
    const Case cases[] = {
        {NT(), NT(), NT()},
        {T(700), TNT(700, 0), T(700)},
        {TNT(700, 0), TNT(700, 1), TNT(700, 0)},
        {TNT(9, 41), TNT(9, 42), TNT(9, 41)},
        // Saturation: the 65,537th level is not counted, so drops reach Tracking early.
        {TNT(9, 65535), TNT(9, 65535), TNT(9, 65534)},
        // The largest count and counter are kept exactly.
        {T(MiB - 1), TNT(MiB - 1, 0), T(MiB - 1)},
        {TNT(MiB - 1, 65535), TNT(MiB - 1, 65535), TNT(MiB - 1, 65534)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.debug_text());
        EXPECT_EQ(c.before.increment_prevent_tracking_counter(), c.after_increment);
        EXPECT_EQ(c.after_increment.decrement_prevent_tracking_counter(), c.after_decrement);
    }
}

TEST(ThreadState, GuardKeepsTheCountAndNests) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        ASSERT_EQ(should_sample_allocation(700), 0u);
        {
            NoTracking outer = prevent_tracking();
            EXPECT_FALSE(should_track());
            // Nothing is counted inside a guard, however much is allocated.
            for (int i = 0; i < 10; ++i) EXPECT_EQ(should_sample_allocation(MiB), 0u);
            {
                NoTracking middle = prevent_tracking();
                NoTracking inner = prevent_tracking();
                EXPECT_EQ(THREAD_STATE, TNT(700, 2));
            }
            EXPECT_EQ(THREAD_STATE, TNT(700, 0));
            EXPECT_FALSE(should_track());
        }
        EXPECT_EQ(THREAD_STATE, T(700));
        EXPECT_TRUE(should_track());
    });
}

TEST(ThreadState, MovedGuardUndoesItsLevelOnce) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        std::optional<NoTracking> holder;
        {
            NoTracking guard = prevent_tracking();
            holder.emplace(std::move(guard));
        }  // the moved-from guard undoes nothing
        EXPECT_EQ(THREAD_STATE, TNT(0, 0));
        holder.reset();
        EXPECT_EQ(THREAD_STATE, T(0));
    });
}

TEST(ThreadState, ForeverKeepsTheThreadFromTracking) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        ASSERT_EQ(should_sample_allocation(5), 0u);
        prevent_tracking().forever();
        for (int i = 0; i < 3; ++i) {
            NoTracking pair = prevent_tracking();
        }
        EXPECT_EQ(THREAD_STATE, TNT(5, 0));
        EXPECT_FALSE(should_track());
        EXPECT_EQ(should_sample_allocation(10 * MiB), 0u);
    });
}

TEST(ThreadState, GuardInNotTrackingChangesNothing) {
    on_new_thread([] {
        {
            NoTracking guard = prevent_tracking();
            EXPECT_EQ(THREAD_STATE, NT());
        }
        EXPECT_EQ(THREAD_STATE, NT());
        EXPECT_FALSE(should_track());
        EXPECT_EQ(should_sample_allocation(10 * MiB), 0u);
        // A thread that only ever held a guard can still be enabled.
        enable_tracking_on_thread_start();
        EXPECT_EQ(THREAD_STATE, T(0));
    });
}

TEST(ThreadState, EnablingFromAnyOtherStateIsAnInternalError) {
    const ThreadState others[] = {T(0), T(12), TNT(3, 0), TNT(3, 4)};
    for (const ThreadState& state : others) {
        SCOPED_TRACE(state.debug_text());
#ifdef QUORVEX_ASSERTIONS
        try {
            (void)state.enable_tracking();
            ADD_FAILURE() << "enabling did not panic";
        } catch (const Panic& p) {
            EXPECT_EQ(p.message(), "assertion failed: `(left == right)`\n  left: `" +
                                       state.debug_text() + "`,\n right: `NotTracking`");
        }
#else
        EXPECT_EQ(state.enable_tracking(), state);
#endif
    }
    EXPECT_EQ(NT().enable_tracking(), T(0));
}

TEST(ThreadState, EnablingATrackingThreadPanicsInTheCheckedBuild) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        ASSERT_EQ(should_sample_allocation(40), 0u);
#ifdef QUORVEX_ASSERTIONS
        EXPECT_THROW(enable_tracking_on_thread_start(), Panic);
#else
        enable_tracking_on_thread_start();
#endif
        EXPECT_EQ(THREAD_STATE, T(40));
    });
}

TEST(ThreadState, DebugTexts) {
    EXPECT_EQ(NT().debug_text(), "NotTracking");
    EXPECT_EQ(T(5).debug_text(), "Tracking { unsampled_allocated_bytes: 5 }");
    EXPECT_EQ(TNT(5, 2).debug_text(),
              "TemporarilyNotTracking { unsampled_allocated_bytes: 5, "
              "additional_no_tracking_counter: 2 }");
}

TEST(ThreadState, EqualityComparesCaseAndFields) {
    EXPECT_NE(T(0), NT());
    EXPECT_NE(T(0), TNT(0, 0));
    EXPECT_NE(T(1), T(2));
    EXPECT_NE(TNT(1, 0), TNT(1, 1));
    EXPECT_EQ(TNT(1, 1), TNT(1, 1));
}

TEST(ThreadState, ForkResetStartsCountingAfresh) {
    on_new_thread([] {
        enable_tracking_on_thread_start();
        ASSERT_EQ(should_sample_allocation(MiB - 10), 0u);
        NoTracking guard = prevent_tracking();
        NoTracking nested = prevent_tracking();
        reinitialize_THREAD_STATE();
        EXPECT_EQ(THREAD_STATE, NT());
        enable_tracking_on_thread_start();
        EXPECT_EQ(should_sample_allocation(MiB - 10), 0u);
        EXPECT_EQ(THREAD_STATE, T(MiB - 10));
        // Guards taken before the reset are dropped later; they leave the new count alone.
        {
            NoTracking dropped_guard = std::move(guard);
            NoTracking dropped_nested = std::move(nested);
        }
        EXPECT_EQ(THREAD_STATE, T(MiB - 10));
    });
}

TEST(ThreadState, InitializeThreadLocalLeavesTheStateAlone) {
    on_new_thread([] {
        initialize_thread_local();
        EXPECT_EQ(THREAD_STATE, NT());
        enable_tracking_on_thread_start();
        ASSERT_EQ(should_sample_allocation(3), 0u);
        initialize_thread_local();
        EXPECT_EQ(THREAD_STATE, T(3));
    });
}

// The recursion bound: with N checks in progress in other tracking threads, a tracking thread's
// check proceeds when N <= 1000 and answers false when N = 1001. The checks in progress are held
// by real counting guards on several threads that stay inside until released.
TEST(ThreadState, TrackingCheckIsBoundedProcessWide) {
    ASSERT_EQ(CALLS_TO_CHECK_TRACKING.load(), 0);
    for (int held : {1000, 1001}) {
        SCOPED_TRACE(held);
        constexpr int kHolders = 7;
        std::barrier holding(kHolders + 1);
        std::barrier release(kHolders + 1);
        std::vector<std::thread> holders;
        for (int h = 0; h < kHolders; ++h) {
            int mine = held / kHolders + (h < held % kHolders ? 1 : 0);
            holders.emplace_back([&, mine] {
                enable_tracking_on_thread_start();
                std::deque<MaybeInfiniteRecursion> in_progress;
                for (int i = 0; i < mine; ++i) in_progress.emplace_back();
                holding.arrive_and_wait();
                release.arrive_and_wait();
            });
        }
        holding.arrive_and_wait();
        EXPECT_EQ(CALLS_TO_CHECK_TRACKING.load(), held);
        bool tracking_answer = false;
        bool not_tracking_answer = true;
        on_new_thread([&] { not_tracking_answer = should_track(); });
        on_new_thread([&] {
            enable_tracking_on_thread_start();
            tracking_answer = should_track();
        });
        EXPECT_EQ(tracking_answer, held <= MAX_CHECKS_IN_PROGRESS);
        EXPECT_FALSE(not_tracking_answer);
        // The checks gave back what they took.
        EXPECT_EQ(CALLS_TO_CHECK_TRACKING.load(), held);
        release.arrive_and_wait();
        for (auto& t : holders) t.join();
        EXPECT_EQ(CALLS_TO_CHECK_TRACKING.load(), 0);
    }
}

}  // namespace
}  // namespace quorvex::allocator
