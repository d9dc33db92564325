/*
 * Tests the coroutine tools the IPC layer runs on: AsyncMutex, awaited inside Asio coroutines on a
 * one-thread io_context, and run_blocking, which runs a function on the EventLoop's blocking pool
 * and resumes the awaiting coroutine back on the loop. Each test spawns detached coroutines, runs
 * the context until no work is left, then checks the order of recorded events or the thread ids
 * seen. The yield helper lets other queued coroutines run, which is how waiters pile up on a held
 * mutex.
 */
#include "ipc/event_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/asio.h"
#include "ipc/async_mutex.h"

namespace quorvex::ipc {
namespace {

// Suspends the caller and queues its resumption behind handlers already posted, so on a one-thread
// context other ready coroutines get a turn before it continues.
asio::awaitable<void> yield(asio::io_context& context) {
    co_await asio::post(context.get_executor(), asio::use_awaitable);
}

// Each task yields three times while holding the lock, so b and c ask for it while a still has it;
// adjacent in/out pairs prove no overlap, and b before c proves waiters are served in the order
// they queued.
TEST(AsyncMutex, HoldersNeverOverlapAndWaitersGetItInTurn) {
    asio::io_context context(1);
    AsyncMutex mutex;
    std::vector<std::string> events;
    auto task = [&](std::string name) -> asio::awaitable<void> {
        const AsyncMutex::Guard guard = co_await mutex.lock();
        events.push_back(name + " in");
        // Others run meanwhile and queue up on the mutex.
        for (int i = 0; i < 3; ++i) co_await yield(context);
        events.push_back(name + " out");
    };
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(context, task(name), asio::detached);
    context.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
    // Once the last guard is destroyed and no waiter remains, the mutex must read as free.
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AHandedOverMutexIsNotTakenByALaterComer) {
    asio::io_context context(1);
    AsyncMutex mutex;
    std::vector<std::string> events;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // Kept in an optional so the lock can be released in the middle of the coroutine with
            // reset, not at scope end.
            std::optional<AsyncMutex::Guard> guard(co_await mutex.lock());
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    const AsyncMutex::Guard waiting = co_await mutex.lock();
                    events.push_back("waiter");
                },
                asio::detached);
            co_await yield(context);  // the waiter queues
            guard.reset();            // hands over; the waiter resumes later
            // Asking again right away queues behind the waiter.
            const AsyncMutex::Guard again = co_await mutex.lock();
            events.push_back("again");
        },
        asio::detached);
    context.run();
    // "waiter" first shows the release passed ownership straight to the queued waiter, rather than
    // leaving the mutex free for the holder's immediate relock.
    EXPECT_EQ(events, (std::vector<std::string>{"waiter", "again"}));
}

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheLoop) {
    EventLoop loop(2);
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::optional<std::thread::id> worker;
    std::optional<std::thread::id> resumed_on;
    // The outer optional records that the second await finished; the inner one is run_blocking's
    // result, empty when the function throws.
    std::optional<std::optional<int>> failed;
    asio::co_spawn(
        loop.context(),
        [&]() -> asio::awaitable<void> {
            std::optional<std::thread::id> id = co_await run_blocking(
                loop.blocking_pool(), [] { return std::this_thread::get_id(); });
            worker = *id;
            resumed_on = std::this_thread::get_id();
            failed = co_await run_blocking(loop.blocking_pool(), []() -> int {
                throw std::runtime_error("a reply that cannot be computed");
            });
        },
        asio::detached);
    // Nothing else keeps the loop busy: it returns only once both results are back.
    loop.context().run();
    ASSERT_TRUE(worker.has_value());
    // loop_thread is this test's thread, the one that calls context().run().
    EXPECT_NE(*worker, loop_thread);
    EXPECT_EQ(resumed_on, loop_thread);
    ASSERT_TRUE(failed.has_value());
    // The exception does not escape the coroutine; run_blocking gives an empty result instead.
    EXPECT_FALSE(failed->has_value());
}

}  // namespace
}  // namespace quorvex::ipc
