#pragma once

// A mutex that spins for a while before it sleeps.
//
// For a lock held for a few hundred nanoseconds at a time by many threads at once, such as the
// lock every sampled allocation takes to hand its report to the state thread: a thread that
// finds the lock taken usually gets it a moment later, and waiting for it by spinning avoids the
// two system calls (sleep and wake-up) that a plain mutex costs the waiter and the holder. After
// kSpins rounds of spinning the waiter sleeps on a futex, so a holder that is descheduled costs
// its waiters no more than a plain mutex would.
//
// The word is 0 (free), 1 (held, nobody sleeps) or 2 (held, someone may sleep): unlock makes the
// wake-up system call only in the last case.
//
// Meets the standard Lockable requirements (std::lock_guard, std::unique_lock).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace quorvex {

class AdaptiveMutex {
  public:
    constexpr AdaptiveMutex() noexcept = default;
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() noexcept {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
            __builtin_ia32_pause();
        }
        // Marked as possibly slept on from here on: whoever unlocks next wakes one sleeper.
        while (word_.exchange(2, std::memory_order_acquire) != 0) {
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }

    bool try_lock() noexcept {
        int expected = 0;
        return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (word_.exchange(0, std::memory_order_release) == 2) {
            syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

  private:
    static constexpr int kSpins = 1000;

    std::atomic<int> word_{0};
};

}  // namespace quorvex
