#include "util/adaptive_mutex.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Whether the thread `tid` of this process is blocked in the futex system call (the first field of
// its /proc syscall file is the number of the call it is in).
bool sleeps_on_futex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (file >> number) && number == SYS_futex;
}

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
    constexpr int kWaiters = 4;
    std::atomic<pid_t> tids[kWaiters] = {};
    mutex.lock();
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&, t] {
            tids[t] = static_cast<pid_t>(::syscall(SYS_gettid));
            std::lock_guard lock(mutex);
            EXPECT_EQ(++inside, 1);
            ++entered;
            // Room for another waiter to come in, were the lock to let two in at once.
            std::this_thread::sleep_for(5ms);
            --inside;
        });
    }
    // Every waiter has spun out and sleeps in the kernel.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool all_asleep = false;
    while (!all_asleep && std::chrono::steady_clock::now() < deadline) {
        all_asleep = true;
        for (const auto& tid : tids) all_asleep = all_asleep && tid != 0 && sleeps_on_futex(tid);
        if (!all_asleep) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(all_asleep);
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(entered, kWaiters);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace quorvex
