#include "ipc/child.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocator/own_heap.h"
#include "allocator/thread_state.h"
#include "ipc/channel_descriptors.h"
#include "ipc/framing.h"
#include "ipc/socket_address.h"
#include "tracker/broken_state.h"
#include "tracker/child_channel.h"
#include "util/drop_guard.h"
#include "util/fd.h"
#include "util/own_thread_signals.h"
#include "util/same_processor.h"
#include "util/socket_peer.h"

namespace quorvex::ipc {

namespace {

using tracker::TrackingCommandEnum;
using CommandReceiver = channel::Receiver<TrackingCommandEnum>;
using ChildSender = MessageSender<MessageFromChild>;

// The end of the connection that is nobody's fault: the parent closed it or went away, or the
// program closed or replaced its descriptor. A program that closes every descriptor it does not
// know before it execs (a subprocess started with a function to run before exec is forked through
// the interpreter, so it is a profiled child until the exec) does the latter; nothing is said
// then: standard error may already be the new program's.
bool quiet_end(const Error& error) {
    if (is_descriptor_gone(error)) {
        // The processes this one forks from now on are not followed either.
        stop_following_quietly();
        return true;
    }
    return is_connection_closed(error);
}

// The channel's threads of this process, each as its process id (high half) and thread id: an
// entry of another process id is one a forked child inherited, and is free.
constexpr size_t CHANNEL_THREADS = 2;
constinit std::atomic<uint64_t> CHANNEL_THREAD_IDS[CHANNEL_THREADS]{};

uint64_t this_thread_entry() {
    return (static_cast<uint64_t>(::getpid()) << 32) | static_cast<uint32_t>(::syscall(SYS_gettid));
}

bool is_current(uint64_t entry) {
    return entry != 0 && (entry >> 32) == static_cast<uint64_t>(::getpid());
}

// Lists the calling thread among the channel's threads while it lives.
class ListedThread {
  public:
    ListedThread() {
        const uint64_t entry = this_thread_entry();
        for (std::atomic<uint64_t>& slot : CHANNEL_THREAD_IDS) {
            uint64_t seen = slot.load(std::memory_order_acquire);
            if (is_current(seen)) continue;
            if (slot.compare_exchange_strong(seen, entry, std::memory_order_acq_rel)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~ListedThread() {
        if (slot_ != nullptr) slot_->store(0, std::memory_order_release);
    }
    ListedThread(const ListedThread&) = delete;
    ListedThread& operator=(const ListedThread&) = delete;

  private:
    std::atomic<uint64_t>* slot_ = nullptr;
};

// The socket's directory is trusted when nobody but this process's user can have put the socket
// there: it is a directory itself (not a symbolic link to one), it belongs to this user, and no
// other user may write in it. Judged on the directory held open, which the socket is then
// reached through.
Status check_directory(const SocketDirectory& directory) {
    const struct stat& status = directory.status();
    const auto refuse = [&directory](const std::string& reason) {
        return make_error("Refusing the socket directory {}: {}", directory.path().native(),
                          reason);
    };
    if (S_ISLNK(status.st_mode)) return refuse("it is a symbolic link");
    if (!S_ISDIR(status.st_mode)) return refuse("it is not a directory");
    if (status.st_uid != ::geteuid()) {
        return refuse(fmt::format("it belongs to user {}, not to this process's user {}",
                                  status.st_uid, ::geteuid()));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(
            fmt::format("other users may write to it (mode {:o})", status.st_mode & 07777));
    }
    return {};
}

// The process listening on the other end must be of this process's user.
Status check_listener(const OwnFd& socket, const std::filesystem::path& path) {
    if (!socket.is_ours()) return std::unexpected(descriptor_gone());
    const SocketPeer peer = QUORVEX_TRY(socket_peer(socket.get()));
    if (!peer.own_user) {
        return make_error(
            "Refusing the socket {}: its listener is process {} of user {}, not of this "
            "process's user {}",
            path.native(), peer.pid, peer.uid, ::geteuid());
    }
    return {};
}

Result<OwnFd> connect_socket(const sockaddr_un& address) {
    OwnFd socket =
        QUORVEX_TRY(make_own([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
    for (;;) {
        if (!socket.is_ours()) return std::unexpected(descriptor_gone());
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            return socket;
        }
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

// Appends the frame of `command` to `frames`; nothing for a command that cannot be serialised.
Status append_frame(std::vector<uint8_t>& frames, TrackingCommandEnum command) {
    const std::vector<uint8_t> frame =
        QUORVEX_TRY(ChildSender::frame_of(MessageFromChild::update(std::move(command))));
    frames.insert(frames.end(), frame.begin(), frame.end());
    return {};
}

// The thread that answers the parent's requests, and how it is ended: the connection is shut
// down, which wakes it, and it is waited for. When the program has closed or replaced the
// connection's descriptor, nothing can wake it; it ends by itself at its next wake-up (it looks
// at the descriptor before each use), and is left to that.
class RequestThread {
  public:
    RequestThread(MessageReceiver<RunCommandInChild> receiver, std::shared_ptr<ChildSender> sender,
                  channel::Closer commands)
        : sender_(sender) {
        thread_ = start_own_threads([&] {
            return std::thread([receiver = std::move(receiver), sender = std::move(sender),
                                commands = std::move(commands)]() mutable {
                const ListedThread listed;
                const allocator::NoTracking no_tracking = allocator::prevent_tracking();
                try {
                    answer_requests(receiver, *sender, commands);
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    // A panic: the panic hook has reported it; no more requests are answered.
                }
            });
        });
    }
    RequestThread(const RequestThread&) = delete;
    RequestThread& operator=(const RequestThread&) = delete;

    ~RequestThread() {
        if (!thread_.joinable()) return;
        if (sender_->socket()->is_ours()) {
            sender_->socket()->shut_down();
            thread_.join();
        } else {
            thread_.detach();
        }
    }

  private:
    std::shared_ptr<ChildSender> sender_;
    std::thread thread_;
};

// Until it connects, the thread sleeps: only a command that needs delivery wakes it (or a backlog
// of commands, or the end of the queue), and it then takes what is queued, in order, into `kept`
// up to that command (the rest is forwarded after `kept`). It stops waiting at such a command, at
// CONNECT_AT_THE_LATEST, or when the queue has ended. Returns whether to connect: not when the
// queue ended with nothing that needs delivery.
bool wait_for_connection(CommandReceiver& receiver, std::vector<TrackingCommandEnum>& kept,
                         std::chrono::milliseconds connect_at_the_latest) {
    const auto deadline = std::chrono::steady_clock::now() + connect_at_the_latest;
    for (;;) {
        std::expected<TrackingCommandEnum, channel::RecvTimeoutError> waited =
            receiver.receive_until(deadline);
        if (!waited) return waited.error() == channel::RecvTimeoutError::Timeout;
        const bool needed = tracker::needs_delivery(*waited);
        kept.push_back(std::move(*waited));
        if (needed) return true;
    }
}

// Connects once there is something to send, and forwards until the connection ends; the request
// thread runs meanwhile.
Status run_connection(const std::filesystem::path& ipc_directory, CommandReceiver& receiver,
                      const channel::Closer& closer, const ChannelThreadOptions& options,
                      const std::optional<cpu_set_t>& affinity) {
    std::vector<TrackingCommandEnum> kept;
    const bool connecting = wait_for_connection(receiver, kept, options.connect_at_the_latest);
    // The child lives on: the thread, and the request thread it starts, may run anywhere.
    let_go_of_processor(affinity);
    // Closed before anything needed the connection: nothing to deliver, nobody to tell.
    if (!connecting) return {};
    tracker::failpoint("child_ipc");
    Result<ChildChannel> connected = connect(ipc_directory);
    // The program may close the socket between its making and its check, as a daemon that closes
    // every descriptor at once does: that end is as quiet as one met later.
    if (!connected) {
        if (quiet_end(connected.error())) return {};
        return std::unexpected(std::move(connected.error()));
    }
    ChildChannel channel = std::move(*connected);
    auto sender = std::make_shared<ChildSender>(std::move(channel.sender));
    // From now on what needs delivery is found at the thread's next look, as the rest is.
    if (options.connected) options.connected->store(true, std::memory_order_release);
    Status forwarded;
    {
        const RequestThread requests(std::move(channel.receiver), sender, closer);
        forwarded = forward_commands(*sender, receiver, std::move(kept));
        // Nobody will read another command: the request thread, should it still wait for one to
        // be queued, and every sender see the end.
        closer.close();
    }
    return forwarded;
}

void run_channel_thread(const std::filesystem::path& ipc_directory, CommandReceiver& receiver,
                        std::atomic<bool>& done, const ChannelThreadOptions& options,
                        const std::optional<cpu_set_t>& affinity) {
    const ListedThread listed;
    // However the thread ends, the queue is closed: from then on nothing is queued in vain, the
    // senders see the end, and the child stops tracking.
    const channel::Closer closer = receiver.closer();
    const util::DropGuard close_queue([&closer] { closer.close(); });
    tracker::failpoint("child_ipc_startup");
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();

    const Status result = run_connection(ipc_directory, receiver, closer, options, affinity);
    closer.close();
    if (!result) {
        say(fmt::format("=Quorvex= Error in subprocess IPC: {}\n", result.error().chain()));
    }
    { auto gone = std::move(receiver); }
    // No command of this process will be delivered any more, so its threads stop reporting:
    // what this thread let go of (the dropped queue) is freed now, not left for a report that
    // never comes.
    allocator::stop_deferring();
    // Only now, with the connection closed, the request thread ended and every command dropped:
    // a process that exits once it sees `done` does not race this thread.
    done.store(true, std::memory_order_release);
}

}  // namespace

std::thread run_ipc_child(std::filesystem::path ipc_directory, CommandReceiver receiver,
                          std::shared_ptr<std::atomic<bool>> done, ChannelThreadOptions options) {
    // Called by initialisation on an application thread: what is allocated here is ours.
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();
    std::optional<StartOnThisProcessor> pin;
    if (options.on_this_processor) pin.emplace();
    std::optional<cpu_set_t> affinity = pin ? pin->original() : std::nullopt;
    // The channel's threads are the profiler's: they never take a signal.
    return start_own_threads([&] {
        return std::thread([ipc_directory = std::move(ipc_directory),
                            receiver = std::move(receiver), done = std::move(done), options,
                            affinity]() mutable {
            try {
                run_channel_thread(ipc_directory, receiver, *done, options, affinity);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // A panic: the panic hook has reported it and marked profiling broken.
            }
            // After a panic: the values the receiver still holds go on this thread.
            { auto gone = std::move(receiver); }
            allocator::stop_deferring();
        });
    });
}

Result<ChildChannel> connect(const std::filesystem::path& ipc_directory) {
    // Nothing is sent to a socket that another user could have placed or listens on.
    const SocketDirectory directory = QUORVEX_TRY(SocketDirectory::open(ipc_directory));
    QUORVEX_TRY(check_directory(directory));
    OwnFd socket = QUORVEX_TRY(connect_socket(directory.address()));
    QUORVEX_TRY(check_listener(socket, directory.path() / MEMORY_SOCKET));
    return open_channel<MessageFromChild, RunCommandInChild>(std::move(socket));
}

Status forward_commands(ChildSender& sender, CommandReceiver& receiver,
                        std::vector<TrackingCommandEnum> kept) {
    std::vector<uint8_t> frames;
    size_t next_kept = 0;
    const auto batch_has_room = [&frames](size_t count) {
        return count < FORWARD_BATCH_COMMANDS && frames.size() < FORWARD_BATCH_BYTES;
    };
    for (;;) {
        frames.clear();
        size_t count = 0;
        Status encoded;
        // What was kept before the connection goes first.
        for (; encoded && next_kept < kept.size() && batch_has_room(count); ++count) {
            encoded = append_frame(frames, std::move(kept[next_kept++]));
        }
        if (count == 0) {
            // While commands flow they are looked for every interval; after an interval without
            // any, the next one wakes this thread.
            std::expected<TrackingCommandEnum, channel::RecvTimeoutError> polled =
                receiver.receive_for(FORWARD_POLL_INTERVAL);
            if (!polled && polled.error() == channel::RecvTimeoutError::Disconnected) return {};
            if (polled) {
                encoded = append_frame(frames, std::move(*polled));
            } else {
                std::expected<TrackingCommandEnum, channel::RecvError> woken = receiver.receive();
                if (!woken) return {};
                encoded = append_frame(frames, std::move(*woken));
            }
            count = 1;
        }
        // What else is queued goes in the same write.
        for (; encoded && batch_has_room(count); ++count) {
            std::expected<TrackingCommandEnum, channel::TryRecvError> next = receiver.try_receive();
            if (!next) break;
            encoded = append_frame(frames, std::move(*next));
        }
        if (!frames.empty()) {
            const Status sent = sender.send_frames_until(frames, std::nullopt);
            if (!sent) {
                if (quiet_end(sent.error())) return {};
                return std::unexpected(
                    Error(sent.error()).context("Error sending from IPC child to parent"));
            }
        }
        // A command that cannot cross processes: forwarding stops for good.
        if (!encoded) {
            return std::unexpected(
                Error(encoded.error()).context("Error sending from IPC child to parent"));
        }
    }
}

void answer_requests(MessageReceiver<RunCommandInChild>& receiver, ChildSender& sender,
                     const channel::Closer& commands) {
    for (;;) {
        Result<RunCommandInChild> request = receiver.receive_until(std::nullopt);
        if (!request) {
            if (quiet_end(request.error())) {
                // The connection is over: nobody will read another command. The forwarding,
                // even while it waits for the next command, ends.
                commands.close();
            } else {
                say(fmt::format("=Quorvex= Error reading IPC command from parent: {}\n",
                                request.error().chain()));
            }
            return;
        }
        // A reply that cannot be sent is dropped: the parent has stopped listening, or gone.
        if (std::optional<MessageFromChild> reply = request->run()) {
            (void)sender.send_until(*reply, std::nullopt);
        }
    }
}

size_t channel_thread_ids(pid_t* out, size_t capacity) noexcept {
    size_t count = 0;
    for (const std::atomic<uint64_t>& slot : CHANNEL_THREAD_IDS) {
        const uint64_t entry = slot.load(std::memory_order_acquire);
        if (count < capacity && is_current(entry)) {
            out[count++] = static_cast<pid_t>(entry & 0xffff'ffff);
        }
    }
    return count;
}

}  // namespace quorvex::ipc
