// The child's answer to a request: RunCommandInChild::run.

#include "ipc/asio.h"
#include "ipc/event_loop.h"
#include "ipc/locked_sender.h"
#include "ipc/messages.h"

namespace quorvex::ipc {

namespace {

asio::awaitable<void> reply(EventLoop& loop, uint64_t command_id,
                            std::shared_ptr<LockedSender> reply_sender) {
    std::optional<RunCommandInChild::Callable::Response> response = co_await run_blocking(
        loop.blocking_pool(), [] { return RunCommandInChild::Callable::call(); });
    if (!response) co_return;
    const AsyncMutex::Guard guard = co_await reply_sender->mutex.lock();
    // The parent stopped listening, or went: either way nobody waits for this reply any more.
    (void)co_await reply_sender->sender.send(
        MessageFromChild::response(command_id, std::move(*response)));
}

}  // namespace

void RunCommandInChild::run(EventLoop& loop, std::shared_ptr<LockedSender> reply_sender) && {
    asio::co_spawn(loop.context(), reply(loop, command_id, std::move(reply_sender)),
                   asio::detached);
}

}  // namespace quorvex::ipc
