#pragma once

// A mutex that spins briefly before it sleeps.
//
// For locks held for a few hundred nanoseconds at a time by many threads at once, such as the
// lock every sampled allocation takes to hand its report to the state thread: a thread that
// finds the lock taken usually gets it a moment later, and waiting for it by spinning avoids
// the two system calls (sleep and wake-up) that a plain mutex costs the waiter and the holder.
// The spinning is bounded by the C library, after which the waiter sleeps as with a plain mutex.
//
// Meets the standard Lockable requirements (std::lock_guard, std::unique_lock,
// std::condition_variable_any).

#include <pthread.h>

namespace quorvex {

class AdaptiveMutex {
  public:
    constexpr AdaptiveMutex() noexcept = default;
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }

    // Locking a default mutex that is not held by the caller cannot fail.
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace quorvex
