#include "util/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Many threads, short critical sections: every increment is kept (no two holders at once), and
// every thread gets through (no waiter is left asleep).
TEST(AdaptiveMutexTest, ExcludesAndLetsEveryThreadThrough) {
    AdaptiveMutex mutex;
    uint64_t counter = 0;  // deliberately not atomic: only the lock protects it
    constexpr int kThreads = 8;
    constexpr int kRounds = 200000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
}

// A holder that keeps the lock far longer than the waiters spin: they go to sleep, and each is
// woken when it is its turn.
TEST(AdaptiveMutexTest, SleepingWaitersAreWokenOneAfterAnother) {
    AdaptiveMutex mutex;
    int inside = 0;
    int entered = 0;
    mutex.lock();
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&] {
            std::lock_guard lock(mutex);
            EXPECT_EQ(++inside, 1);
            ++entered;
            std::this_thread::sleep_for(5ms);
            --inside;
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(entered, 4);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace quorvex
