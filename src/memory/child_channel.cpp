/*
 * Builds this process's child-tracking channel: a queue of tracking commands bounded by their
 * queued bytes rather than their number, whose sending end is parked in a slot and whose done flag
 * starts false.
 */
#include "memory/child_channel.h"

namespace quorvex::memory::child_channel {

namespace {
size_t queued_bytes(const api::TrackingCommandEnum& command) { return command.queued_bytes(); }
}  // namespace

ChildChannel ChildChannel::create() {
    // The cost of each queued command is its own queued_bytes(), so QUEUE_BOUND_BYTES caps the
    // bytes waiting in the queue.
    auto [sender, receiver] =
        channel::bounded_by_cost<api::TrackingCommandEnum>(QUEUE_BOUND_BYTES, queued_bytes);
    channel::Closer closer = receiver.closer();
    return ChildChannel{
        .receiver = std::move(receiver),
        .closer = std::move(closer),
        .done = std::make_shared<std::atomic<bool>>(false),
        .sender = std::make_unique<SenderSlot>(std::move(sender)),
    };
}

// Built by create on first use.
QUORVEX_DEFINE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL, ChildChannel::create);

}  // namespace quorvex::memory::child_channel
