#pragma once

// The parent's side of the channel: a listener thread that accepts the children's connections on
// "memory.sock", forwards every tracking command they send into the state thread's channel, and
// delivers their replies to the sampler's fan-out, which asks every connected child for a sample
// once per tick and waits a few milliseconds for the answers.
//
// The listener thread waits on one epoll instance of its own for the listening socket and every
// connection. Each of these descriptors is the channel's (ipc/channel_descriptors.h): before it
// waits, accepts, reads or sends, a thread checks that the descriptor is still what it made.
// When the program has closed or replaced one, the first process stops following its children:
// it says so once, ends every connection (the children stop tracking) and closes what is still
// its own; the processes forked from then on are not profiled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/messages.h"
#include "performance/process_sample.h"
#include "performance/sampler.h"
#include "tracker/commands.h"
#include "util/channel.h"

namespace quorvex::ipc {

namespace parent_detail {
struct Shared;
}

class ChildProcessManager final : public performance::ChildSampler {
  public:
    using Sample = RunCommandInChild::Callable::Response;

    // How long a fan-out waits for the children's replies, counted from before its first send.
    static constexpr std::chrono::milliseconds REPLY_WINDOW{5};

    // Binds "memory.sock" in `ipc_directory` and starts the listener thread, which lives as long
    // as the process (or until following stops); the children's tracking commands go to
    // `state_sender`. The listening socket and the epoll instance are made on the calling thread,
    // so they exist and are known as the channel's once this returns. When no socket can listen
    // there, that is said in one line and following stops: the manager asks no child, and the
    // job goes on in this process. (`reply_window` is for tests that cannot count on a
    // child being scheduled within the real window.)
    static std::unique_ptr<ChildProcessManager> run_ipc_parent(
        const std::filesystem::path& ipc_directory,
        channel::Sender<tracker::TrackingCommandEnum> state_sender,
        std::chrono::milliseconds reply_window = REPLY_WINDOW);

    ChildProcessManager(const ChildProcessManager&) = delete;
    ChildProcessManager& operator=(const ChildProcessManager&) = delete;
    // The listener keeps what it shares with the manager: it goes on without it.
    ~ChildProcessManager() override;

    // One fan-out from the calling thread: sends a request to every connected child and returns
    // the samples that arrived within the reply window, in the children's order.
    std::vector<Sample> run_command_in_children_blocking() override;

    // The number of children connected and not taken out by a fan-out in progress.
    size_t connected_children() const;

    // Before a fork through the interpreter, on the forking thread of the first process: whether
    // the listener is still ours, so that the child can connect to it. When it is not, following
    // stops here (with its one message) before the child is made, and the child inherits that.
    // In a forked child, which inherits the manager but not its channel, it checks nothing.
    bool check_before_fork();

  private:
    explicit ChildProcessManager(std::shared_ptr<parent_detail::Shared> shared,
                                 std::chrono::milliseconds reply_window);

    std::vector<Sample> run_command_in_children();
    // Replaces the pending replies with `count` new requests and their reply slots.
    std::vector<std::pair<RunCommandInChild, channel::OneshotReceiver<Sample>>> new_commands(
        size_t count);

    std::shared_ptr<parent_detail::Shared> shared_;
    std::chrono::milliseconds reply_window_;
    std::atomic<uint64_t> next_command_id_{0};
};

// The process's manager, set once by initialisation in the first profiled process; it also
// becomes the sampler's source of children's samples. A second call panics. The manager is kept
// until the process ends, also in a forked child.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);
// The process's manager, or null before it is set.
ChildProcessManager* child_process_manager();

}  // namespace quorvex::ipc
