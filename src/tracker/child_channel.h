#pragma once

// The queue that carries a child process's tracking commands to its parent. The state-thread
// handle of a child sends into it (in place of a state thread of its own); the child's channel
// thread reads it, forwards each command over the socket and says when its connection has ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "tracker/commands.h"
#include "util/channel.h"
#include "util/safe_lazy.h"

namespace quorvex::tracker {

// The slot that holds the sending end until the state-thread handle takes it out, once.
class SenderSlot {
  public:
    explicit SenderSlot(channel::Sender<tracker::TrackingCommandEnum> sender)
        : sender_(std::move(sender)) {}

    // The sending end, the first time; nothing afterwards.
    std::optional<channel::Sender<tracker::TrackingCommandEnum>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sender_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<channel::Sender<tracker::TrackingCommandEnum>> sender_;
};

// Whether a command of a child needs delivery: one that adds to what the child holds. The
// channel thread connects for it (ipc/child.h), and the child's exit hook lets it be delivered.
// The others (registrations, which only name what later commands use; removals, unmappings and
// moves that do not grow, of what such a command added or of what the child inherited, which the
// first process does not count as the child's) make no connection.
bool needs_delivery(const tracker::TrackingCommandEnum& command);

// How many commands the queue holds before even those that may wait wake the channel thread.
inline constexpr size_t WAKE_BACKLOG = 256;

// What the sending handle of a child keeps beside the queue's sending end; used under the
// handle's lock, in the order the commands are queued.
class ChildSends {
  public:
    // Whether `command` is to be queued at all. The first process's tracker keeps a child's
    // allocations under the child's process id, so the removal of a block that the child has not
    // reported (one of its parent's, or one never sampled: every block large enough to have been
    // sampled is reported as removed when freed) changes nothing there, and is not queued.
    bool admit(const tracker::TrackingCommandEnum& command);
    // Whether `command` must wake the channel thread at once: one that needs delivery, while the
    // thread has not connected (it connects for it). Once connected, the thread finds every
    // command at its next look.
    bool wakes_channel_thread(const tracker::TrackingCommandEnum& command) const;

    // Set by the channel thread once it has connected.
    const std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);

  private:
    // The addresses of the sampled allocations reported and not yet removed.
    std::unordered_set<uint64_t> addresses_;
};

// The most that the queue holds, by the commands' estimated size (TrackingCommandEnum::
// queued_bytes). A child whose first process does not keep up with its commands (the first
// process is stopped, or busy for a long time) would otherwise keep every one in memory; beyond
// this the child stops tracking instead.
inline constexpr size_t QUEUE_BOUND_BYTES = size_t{64} << 20;

struct ChildChannel {
    // Read by the child's channel thread, which forwards each command to the parent.
    channel::Receiver<tracker::TrackingCommandEnum> receiver;
    // Closes the queue: what is queued is dropped and every later send fails. Kept here for the
    // child's shutdown, which lets the channel thread deliver what is queued for a while and then
    // makes it stop.
    channel::Closer closer;
    // Set by the channel thread when its connection has ended.
    std::shared_ptr<std::atomic<bool>> done;
    // Every tracking command of the child enters the channel through this sending end. (Behind a
    // pointer so that the value stays movable.)
    std::unique_ptr<SenderSlot> sender;
    // What the sending handle keeps of this child's sends.
    std::unique_ptr<ChildSends> sends;

    // A new, empty channel with both ends in place, bounded by QUEUE_BOUND_BYTES, its receiver
    // woken by a backlog of WAKE_BACKLOG (see channel::bounded_by_cost).
    static ChildChannel create();
};

// `hook` runs once, on the thread that queues the next command of this process that needs
// delivery (the first, for a freshly made channel), before the command is queued, while that
// thread holds the sending handle's lock (tracker/state_thread.h): it may only schedule work,
// nothing that waits, allocates into the queue or sends. Arming again replaces an armed hook. A
// forked child registers its exit hook this way once it has something to deliver.
void arm_first_delivery_hook(void (*hook)()) noexcept;

// The channel of this process, made on first use (only a child uses it). A forked child puts it
// back and makes its own.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(ChildChannel, CHILD_CHANNEL);

}  // namespace quorvex::tracker
