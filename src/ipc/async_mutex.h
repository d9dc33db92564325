#pragma once

// A mutex for the coroutines of one single-threaded event loop: waiting for it suspends the
// coroutine, not the thread. Waiters get it in the order they asked.

#include <deque>
#include <functional>
#include <utility>

#include "ipc/asio.h"

namespace quorvex::ipc {

class AsyncMutex {
  public:
    // Holds the mutex until dropped.
    class [[nodiscard]] Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Only on the loop's thread.
    asio::awaitable<Guard> lock();

    bool is_locked() const { return locked_; }

  private:
    // Hands the mutex to the first waiter (resumed later by the loop, never from inside this
    // call), or frees it.
    void unlock();

    bool locked_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace quorvex::ipc
