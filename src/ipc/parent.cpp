#include "ipc/parent.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "ipc/asio.h"
#include "ipc/channel_descriptors.h"
#include "ipc/event_loop.h"
#include "ipc/framing.h"
#include "ipc/message_channel.h"
#include "memory/thread_state.h"
#include "util/drop_guard.h"
#include "util/fd.h"
#include "util/own_thread_signals.h"
#include "util/panic.h"

namespace quorvex::ipc {

namespace parent_detail {

// What the listener thread and the manager share. The listener holds it for the rest of the
// process.
struct Shared {
    using Sample = ChildProcessManager::Sample;

    explicit Shared(channel::Sender<memory::api::TrackingCommandEnum> sender)
        : loop(1), reactor(loop), state_sender(std::move(sender)) {}

    // The listener's event loop: socket readiness of the listener and of every connection.
    asio::io_context loop;
    RememberedReactor reactor;
    channel::Sender<memory::api::TrackingCommandEnum> state_sender;

    // The latest connection of each process id that may hold memory in the tracker, by the
    // connection's serial number. Only the listener thread touches them.
    uint64_t connections = 0;
    std::unordered_map<pid_t, uint64_t> latest_connection;

    // Connection key (the receiving descriptor's number) -> the child's sending half. Held only
    // for short, non-waiting steps; never together with `pending_mutex`.
    mutable std::mutex children_mutex;
    std::map<int, MessageSender<RunCommandInChild>> children;

    // The reply slots of the latest fan-out, by request id.
    std::mutex pending_mutex;
    std::unordered_map<uint64_t, channel::OneshotSender<Sample>> pending;
};

}  // namespace parent_detail

namespace {

using memory::api::TrackingCommandEnum;
using parent_detail::Shared;

// Has the tracker forget what the process still holds, after everything sent to it so far.
void release_process(Shared& shared, pid_t pid) {
    try {
        // Fails only when the state thread is gone, and then nothing is tracked any more.
        (void)shared.state_sender.send_deferrable(memory::api::ReleaseProcessCommand{
            .pid = memory::memorytracking::ProcessUid(static_cast<uint32_t>(pid))});
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Out of memory: the process's memory stays counted.
    }
}

// A process id (as the connection's peer credentials give it) connects, as connection `serial`.
// If it has connected before, that was an earlier image of the process (it has since exec'd) or
// an ended process whose id was reused: what that one still holds goes first.
void connection_opened(Shared& shared, pid_t pid, uint64_t serial) {
    if (pid <= 0) return;
    auto [entry, first] = shared.latest_connection.try_emplace(pid, serial);
    if (first) return;
    entry->second = serial;
    release_process(shared, pid);
}

// Whether a newer connection of the same process id has opened since connection `serial`: the
// process of this one is gone, and what it still sends is void.
bool superseded(const Shared& shared, pid_t pid, uint64_t serial) {
    if (pid <= 0) return false;
    auto entry = shared.latest_connection.find(pid);
    return entry == shared.latest_connection.end() || entry->second != serial;
}

// Connection `serial` has ended and every command it sent has been handed on: its process has
// ended, and what it still holds leaves the current total (unless a newer image of it has
// connected meanwhile and took its place).
void connection_ended(Shared& shared, pid_t pid, uint64_t serial) {
    if (pid <= 0 || superseded(shared, pid, serial)) return;
    shared.latest_connection.erase(pid);
    release_process(shared, pid);
}

// Reads the child's messages until its connection ends. The child is in `children` (unless a
// fan-out has the map out) from here until the task ends. `pid` is the peer's process id (0 when
// unknown) and `serial` the connection's number.
asio::awaitable<Status> handle_connection(std::shared_ptr<Shared> shared, UniqueFd socket,
                                          pid_t pid, uint64_t serial) {
    // However the task ends: after the last command of the connection has gone to the state
    // thread.
    util::DropGuard ended([&shared, pid, serial] { connection_ended(*shared, pid, serial); });
    const int key = socket.get();
    Result<ParentChannel> opened =
        open_channel<RunCommandInChild, MessageFromChild>(std::move(socket));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    ParentChannel& channel = *opened;
    {
        std::lock_guard lock(shared->children_mutex);
        shared->children.insert_or_assign(key, std::move(channel.sender));
    }
    // Declared after the channel, so it runs before the receiving descriptor is closed: no other
    // connection can have this key while the entry is removed.
    util::DropGuard remove_child([&shared, key] {
        std::lock_guard lock(shared->children_mutex);
        shared->children.erase(key);
    });

    for (;;) {
        Result<MessageFromChild> message = co_await channel.receiver.receive();
        if (!message) {
            if (is_connection_closed(message.error())) co_return Status{};
            co_return std::unexpected(std::move(message).error());
        }
        if (auto* update = std::get_if<MessageFromChild::UpdateFromChild>(&message->value())) {
            // A late command about a process image that a newer one has replaced.
            const std::optional<memory::memorytracking::ProcessUid> about =
                update->command.process();
            if (about && pid > 0 && about->value == static_cast<uint32_t>(pid) &&
                superseded(*shared, pid, serial)) {
                continue;
            }
            // The command carries the child's own process id. The channel is unbounded: this
            // never waits. While commands flow the state thread polls its channel, so the send
            // need not wake it; an idle state thread blocked without a time limit is woken.
            auto sent = shared->state_sender.send_deferrable(std::move(update->command));
            if (!sent) {
                co_return std::unexpected(Error(std::string(sent.error().message())));
            }
            continue;
        }
        auto& response = std::get<MessageFromChild::Response>(message->value());
        std::optional<channel::OneshotSender<Shared::Sample>> slot;
        {
            std::lock_guard lock(shared->pending_mutex);
            auto found = shared->pending.find(response.command_id);
            if (found != shared->pending.end()) {
                slot.emplace(std::move(found->second));
                shared->pending.erase(found);
            }
        }
        // A late reply finds no slot; a slot whose fan-out has stopped waiting drops the sample.
        if (slot) (void)std::move(*slot).send(std::move(response.response));
    }
}

void report_connection_end(std::exception_ptr exception, const Status& result) {
    if (exception) {
        // A panic has been reported by the panic hook already; anything else is reported here.
        try {
            std::rethrow_exception(exception);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const Panic&) {
        } catch (const std::exception& e) {
            say(fmt::format("=Quorvex= Error handling subprocess IPC in parent: {}\n", e.what()));
        } catch (...) {
        }
        return;
    }
    if (!result) {
        say(fmt::format("=Quorvex= Error handling subprocess IPC in parent: Err({})\n",
                        result.error().chain()));
    }
}

// Only processes of our own user may talk to us. The peer's credentials, when it is one.
Result<ucred> check_peer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (peer.uid != ::geteuid()) {
        return make_error("refused a connection from process {} of user {}, not ours", peer.pid,
                          peer.uid);
    }
    return peer;
}

asio::awaitable<void> listen(std::shared_ptr<Shared> shared,
                             asio::posix::stream_descriptor& listener) {
    for (;;) {
        UniqueFd connection(
            ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection) {
            Result<ucred> peer = check_peer(connection.get());
            if (!peer) {
                say(fmt::format("=Quorvex= Error accepting unix socket for subprocess IPC: {}\n",
                                peer.error().chain()));
                continue;
            }
            const uint64_t serial = ++shared->connections;
            connection_opened(*shared, peer->pid, serial);
            asio::co_spawn(shared->loop,
                           handle_connection(shared, std::move(connection), peer->pid, serial),
                           report_connection_end);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            asio::error_code ignored;
            co_await listener.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        say(fmt::format("=Quorvex= Error accepting unix socket for subprocess IPC: {}\n",
                        os_error(error).chain()));
        // An error that persists (out of descriptors) would otherwise repeat without pause.
        asio::steady_timer pause(shared->loop, std::chrono::milliseconds(10));
        asio::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void run_listener(std::shared_ptr<Shared> shared, UniqueFd listener_fd) {
    // The system's own thread: it never records its allocations.
    memory::thread_state::prevent_tracking().forever();
    const int fd = listener_fd.get();
    try {
        asio::posix::stream_descriptor listener(shared->loop);
        // Should the thread end, this runs before the descriptor is closed, by `listener` or
        // `listener_fd`: see channel_descriptors.h.
        util::DropGuard forget([fd] { forget_descriptor(fd); });
        remember_descriptor(fd);
        const int flags = ::fcntl(listener_fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(listener_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            panic("Couldn't set IPC socket to non-blocking?!");
        }
        asio::error_code error;
        listener.assign(listener_fd.release(), error);
        if (error) panic("Failed to listen on Unix socket");
        auto keep_running = asio::make_work_guard(shared->loop);
        asio::co_spawn(shared->loop, listen(shared, listener), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        shared->loop.run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A panic has been reported by the panic hook; the thread ends.
    }
}

}  // namespace

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_ipc_parent(
    const std::filesystem::path& ipc_directory, channel::Sender<TrackingCommandEnum> state_sender,
    std::chrono::milliseconds reply_window) {
    // Called by initialisation on an application thread: what is allocated here is ours.
    const memory::thread_state::NoTracking no_tracking = memory::thread_state::prevent_tracking();
    const std::filesystem::path path = ipc_directory / MEMORY_SOCKET;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) panicf("Couldn't create IPC socket: {}", os_error(errno).chain());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        panicf("Couldn't bind IPC socket {}: the path is too long", text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        panicf("Couldn't bind IPC socket {}: {}", text, os_error(errno).chain());
    }

    std::shared_ptr<Shared> shared;
    try {
        shared = std::make_shared<Shared>(std::move(state_sender));
    } catch (const std::system_error& e) {
        panicf("Couldn't build the IPC event loop: {}", e.what());
    }
    start_own_threads([&] { std::thread(run_listener, shared, std::move(listener)).detach(); });
    return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(shared, reply_window));
}

ChildProcessManager::ChildProcessManager(std::shared_ptr<parent_detail::Shared> shared,
                                         std::chrono::milliseconds reply_window)
    : shared_(std::move(shared)), reply_window_(reply_window) {}

ChildProcessManager::~ChildProcessManager() = default;

size_t ChildProcessManager::connected_children() const {
    std::lock_guard lock(shared_->children_mutex);
    return shared_->children.size();
}

std::vector<std::pair<RunCommandInChild, channel::OneshotReceiver<ChildProcessManager::Sample>>>
ChildProcessManager::new_commands(size_t count) {
    std::vector<std::pair<RunCommandInChild, channel::OneshotReceiver<Sample>>> requests;
    requests.reserve(count);
    std::lock_guard lock(shared_->pending_mutex);
    // Replies to earlier fan-outs find no slot from now on.
    shared_->pending.clear();
    for (size_t i = 0; i < count; ++i) {
        const uint64_t id = next_command_id_.fetch_add(1, std::memory_order_relaxed);
        auto [slot, reply] = channel::oneshot<Sample>();
        shared_->pending.insert_or_assign(id, std::move(slot));
        requests.emplace_back(RunCommandInChild::create(id), std::move(reply));
    }
    return requests;
}

std::vector<ChildProcessManager::Sample> ChildProcessManager::run_command_in_children() {
    // Children that connect from now on register in the empty map and wait for the next fan-out.
    std::map<int, MessageSender<RunCommandInChild>> taken;
    {
        std::lock_guard lock(shared_->children_mutex);
        taken.swap(shared_->children);
    }
    auto requests = new_commands(taken.size());
    // One deadline for the whole fan-out, fixed before the first send: the replies' window, and
    // also how long a child that does not read its socket can hold up the sends.
    const Clock::time_point deadline = Clock::now() + reply_window_;

    std::vector<bool> failed(taken.size(), false);
    size_t index = 0;
    for (auto& [key, sender] : taken) {
        const Status sent = sender.send_until(requests[index].first, deadline);
        if (!sent) {
            failed[index] = true;
            if (!is_connection_closed(sent.error())) {
                say(fmt::format(
                    "=Quorvex= Unexpected error sending command to child process via IPC: {}\n",
                    sent.error().chain()));
            }
        }
        ++index;
    }

    std::vector<Sample> samples;
    for (index = 0; index < requests.size(); ++index) {
        // No reply can come for a request that was not sent.
        if (failed[index]) continue;
        auto& reply = requests[index].second;
        const auto left = deadline - Clock::now();
        if (left > Clock::duration::zero()) {
            if (auto sample = reply.receive_for(left)) samples.push_back(std::move(*sample));
        } else if (auto sample = reply.try_receive()) {
            samples.push_back(std::move(*sample));
        }
    }

    {
        std::lock_guard lock(shared_->children_mutex);
        index = 0;
        for (auto& [key, sender] : taken) {
            // A child whose request could not be sent is dropped with its sending half. An entry
            // that a new connection registered meanwhile under the same key stays: the key was
            // free again, so the taken child's connection has ended.
            if (!failed[index]) shared_->children.try_emplace(key, std::move(sender));
            ++index;
        }
    }
    return samples;
}

std::vector<ChildProcessManager::Sample> ChildProcessManager::run_command_in_children_blocking() {
    return run_command_in_children();
}

}  // namespace quorvex::ipc
