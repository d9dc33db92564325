/*
 * Builds a child's command queue, bounded by a per-command charge, and decides how its sending
 * handle treats each command. The charge step also fires the one-shot hook that
 * arm_first_delivery_hook arms, on the first queued command that needs delivery. ChildSends drops
 * removals of addresses never reported, and only delivery-needing commands sent before the channel
 * thread connects wake it.
 */
#include "tracker/child_channel.h"

namespace quorvex::tracker {

namespace {

constinit std::atomic<void (*)()> FIRST_DELIVERY_HOOK{nullptr};

// The charge of a command, worked out on the sending thread before the command is queued.
size_t queued_bytes(const tracker::TrackingCommandEnum& command) {
    // The relaxed load keeps the common unarmed case to one read; the exchange hands the hook to
    // one thread only, even when two race past the load.
    if (FIRST_DELIVERY_HOOK.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
        if (needs_delivery(command)) {
            if (void (*hook)() = FIRST_DELIVERY_HOOK.exchange(nullptr, std::memory_order_acq_rel)) {
                hook();
            }
        }
    }
    return command.queued_bytes();
}

}  // namespace

bool needs_delivery(const tracker::TrackingCommandEnum& command) {
    // An unmapping, and a move or shrink, is a begin and an end that add nothing.
    if (command.get_if<BeginRemapMmapCommand>() != nullptr) return false;
    if (const auto* end = command.get_if<EndRemapMmapCommand>()) {
        // A remap from 4096 to 8192 bytes grows and needs delivery; one from 8192 to 4096 that
        // does not keep the old range does not.
        return end->new_size > end->old_size || end->old_kept;
    }
    return command.get_if<RegisterFunctionCommand>() == nullptr &&
           command.get_if<RegisterCallstackCommand>() == nullptr &&
           command.get_if<RemoveAllocationCommand>() == nullptr &&
           command.get_if<RemoveMmapCommand>() == nullptr && command.get_if<Noop>() == nullptr;
}

bool ChildSends::admit(const tracker::TrackingCommandEnum& command) {
    if (const auto* added = command.get_if<AddAllocationCommand>()) {
        addresses_.insert(added->address);
    } else if (const auto* removed = command.get_if<RemoveAllocationCommand>()) {
        // Queued only when the address was reported and not yet removed; a second removal of the
        // same address erases nothing and is dropped.
        return addresses_.erase(removed->address) != 0;
    }
    return true;
}

bool ChildSends::wakes_channel_thread(const tracker::TrackingCommandEnum& command) const {
    return !connected->load(std::memory_order_acquire) && needs_delivery(command);
}

void arm_first_delivery_hook(void (*hook)()) noexcept {
    FIRST_DELIVERY_HOOK.store(hook, std::memory_order_release);
}

ChildChannel ChildChannel::create() {
    auto [sender, receiver] = channel::bounded_by_cost<tracker::TrackingCommandEnum>(
        QUEUE_BOUND_BYTES, queued_bytes, WAKE_BACKLOG);
    channel::Closer closer = receiver.closer();
    return ChildChannel{
        .receiver = std::move(receiver),
        .closer = std::move(closer),
        .done = std::make_shared<std::atomic<bool>>(false),
        .sender = std::make_unique<SenderSlot>(std::move(sender)),
        .sends = std::make_unique<ChildSends>(),
    };
}

QUORVEX_DEFINE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL, ChildChannel::create);

}  // namespace quorvex::tracker
