/*
 * Grants the lock at once when free; otherwise queues a callback that posts the waiting
 * coroutine's handler to its executor, which unlock runs for the first waiter.
 */
#include "ipc/async_mutex.h"

#include "ipc/asio.h"

namespace quorvex::ipc {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            waiters_.emplace_back([handler = std::move(handler), executor]() mutable {
                asio::post(executor, std::move(handler));
            });
        },
        asio::use_awaitable);
    // `unlock` handed the mutex over without freeing it.
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // locked_ stays true, so a coroutine calling lock meanwhile cannot take it before this waiter
    // resumes.
    std::move_only_function<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    next();
}

}  // namespace quorvex::ipc
