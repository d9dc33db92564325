#pragma once

// The event loop of a channel thread: one single-threaded loop for socket readiness and timers,
// and a small pool of worker threads for work that blocks (computing a sample, waiting for the
// command channel), whose results come back to the loop.

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ipc/asio.h"

namespace quorvex::ipc {

// The descriptors of an event loop's reactor (its epoll instance, its timer and the descriptor
// that wakes it), remembered as the channel's (ipc/channel_descriptors.h) for as long as this
// lives, so that a forked child closes them. Building it builds the reactor if the loop has none
// yet. It must go before the loop, which closes them.
class RememberedReactor {
  public:
    explicit RememberedReactor(asio::io_context& context);
    RememberedReactor(const RememberedReactor&) = delete;
    RememberedReactor& operator=(const RememberedReactor&) = delete;
    ~RememberedReactor();

    const std::array<int, 3>& descriptors() const { return descriptors_; }

  private:
    std::array<int, 3> descriptors_{-1, -1, -1};
};

class EventLoop {
  public:
    // A failure to build the loop (no epoll, no threads) is a broken invariant (panic).
    static std::unique_ptr<EventLoop> create(size_t blocking_threads);

    explicit EventLoop(size_t blocking_threads)
        : context_(1), reactor_(context_), pool_(blocking_threads) {}
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    // Waits for the workers to finish what they are running; work not started yet, and tasks
    // still waiting on the loop, are abandoned.
    ~EventLoop() = default;

    asio::io_context& context() { return context_; }
    asio::thread_pool& blocking_pool() { return pool_; }

  private:
    // Declared first: it outlives the pool, whose last results are posted to it. One thread runs
    // it, so its handlers need no locking between them.
    asio::io_context context_;
    RememberedReactor reactor_;
    asio::thread_pool pool_;
};

// Runs `work` on a worker of `pool` and resumes the awaiting coroutine on its own loop with the
// result, or with nothing when `work` threw (a panic, which the panic hook has reported).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(asio::thread_pool& pool,
                                                                      F work) {
    using R = std::invoke_result_t<F&>;
    auto initiate = [&pool](auto handler, F work) {
        // The loop must not run out of work while the result is on its way.
        auto keep_loop = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          keep_loop = std::move(keep_loop)]() mutable {
            std::optional<R> result;
            try {
                result.emplace(work());
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
            }
            auto loop = keep_loop.get_executor();
            asio::post(loop, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
            keep_loop.reset();
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace quorvex::ipc
