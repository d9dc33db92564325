#pragma once

// The queue that carries a child process's tracking commands to its parent. The state-thread
// handle of a child sends into it (in place of a state thread of its own); the child's channel
// thread reads it, forwards each command over the socket and says when its connection has ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "memory/commands.h"
#include "util/channel.h"
#include "util/safe_lazy.h"

namespace quorvex::memory::child_channel {

// The slot that holds the sending end until the state-thread handle takes it out, once.
class SenderSlot {
  public:
    explicit SenderSlot(channel::Sender<api::TrackingCommandEnum> sender)
        : sender_(std::move(sender)) {}

    // The sending end, the first time; nothing afterwards.
    std::optional<channel::Sender<api::TrackingCommandEnum>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sender_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<channel::Sender<api::TrackingCommandEnum>> sender_;
};

struct ChildChannel {
    // Read by the child's channel thread, which forwards each command to the parent.
    channel::Receiver<api::TrackingCommandEnum> receiver;
    // Set by the channel thread when its connection has ended.
    std::shared_ptr<std::atomic<bool>> done;
    // Every tracking command of the child enters the channel through this sending end. (Behind a
    // pointer so that the value stays movable.)
    std::unique_ptr<SenderSlot> sender;

    // A new, empty channel with both ends in place.
    static ChildChannel create();
};

// The channel of this process, made on first use (only a child uses it). A forked child puts it
// back and makes its own.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL);

}  // namespace quorvex::memory::child_channel
