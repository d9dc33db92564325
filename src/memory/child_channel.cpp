#include "memory/child_channel.h"

namespace quorvex::memory::child_channel {

ChildChannel ChildChannel::create() {
    auto [sender, receiver] = channel::unbounded<api::TrackingCommandEnum>();
    return ChildChannel{
        .receiver = std::move(receiver),
        .done = std::make_shared<std::atomic<bool>>(false),
        .sender = std::make_unique<SenderSlot>(std::move(sender)),
    };
}

QUORVEX_DEFINE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL, ChildChannel::create);

}  // namespace quorvex::memory::child_channel
