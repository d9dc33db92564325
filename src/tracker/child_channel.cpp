#include "tracker/child_channel.h"

namespace quorvex::tracker {

namespace {

constinit std::atomic<void (*)()> FIRST_COMMAND_HOOK{nullptr};

// The charge of a command, worked out on the sending thread before the command is queued.
size_t queued_bytes(const tracker::TrackingCommandEnum& command) {
    if (FIRST_COMMAND_HOOK.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
        if (void (*hook)() = FIRST_COMMAND_HOOK.exchange(nullptr, std::memory_order_acq_rel)) {
            hook();
        }
    }
    return command.queued_bytes();
}

}  // namespace

void arm_first_command_hook(void (*hook)()) noexcept {
    FIRST_COMMAND_HOOK.store(hook, std::memory_order_release);
}

ChildChannel ChildChannel::create() {
    auto [sender, receiver] =
        channel::bounded_by_cost<tracker::TrackingCommandEnum>(QUEUE_BOUND_BYTES, queued_bytes);
    channel::Closer closer = receiver.closer();
    return ChildChannel{
        .receiver = std::move(receiver),
        .closer = std::move(closer),
        .done = std::make_shared<std::atomic<bool>>(false),
        .sender = std::make_unique<SenderSlot>(std::move(sender)),
    };
}

QUORVEX_DEFINE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL, ChildChannel::create);

}  // namespace quorvex::tracker
