#include "ipc/parent.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "allocator/thread_state.h"
#include "ipc/channel_descriptors.h"
#include "ipc/framing.h"
#include "ipc/message_channel.h"
#include "ipc/socket_address.h"
#include "util/fd.h"
#include "util/own_thread_signals.h"
#include "util/socket_peer.h"

namespace quorvex::ipc {

namespace {

// What the first process says, once, when the program has closed or replaced a descriptor of
// the channel: it stops following its children.
constexpr std::string_view FOLLOWING_STOPPED_MESSAGE =
    "=Quorvex= The program closed or replaced a descriptor of the profiler's channel to its "
    "child processes; the processes it forks are not profiled from now on.\n";

// The listener's registration in the epoll instance; a connection's is its serial number (from
// 1).
constexpr uint64_t LISTENER_TAG = 0;
// How long the listener pauses after a failed accept that is no lack of connections (out of
// descriptors, say), which would otherwise repeat without pause.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{10};

}  // namespace

namespace parent_detail {

// A child's connection, as the listener thread reads it.
struct Connection {
    std::shared_ptr<ChannelSocket> socket;
    FrameBuffer buffer;
    // The receiving descriptor's number: the key of the child in `children`.
    int key = -1;
    // The peer's process id (0 when unknown) and the connection's serial number.
    pid_t pid = 0;
    uint64_t serial = 0;
};

// What the listener thread and the manager share. The listener holds it for the rest of the
// process.
struct Shared {
    using Sample = ChildProcessManager::Sample;

    Shared(channel::Sender<tracker::TrackingCommandEnum> sender, OwnFd listener_, OwnFd epoll_)
        : listener(std::move(listener_)),
          epoll(std::move(epoll_)),
          state_sender(std::move(sender)) {}

    // The process whose channel this is: a forked child inherits the manager, not the channel.
    const pid_t owner = ::getpid();

    // The listening socket and the epoll instance that waits for it and for every connection.
    // Closed only by the listener thread, under `descriptors_mutex`, which the other threads hold
    // while they look at them.
    std::mutex descriptors_mutex;
    OwnFd listener;
    OwnFd epoll;
    channel::Sender<tracker::TrackingCommandEnum> state_sender;

    // Only the listener thread touches these: the open connections by serial number, and the
    // latest connection of each process id that may hold memory in the tracker.
    uint64_t connections = 0;
    std::unordered_map<uint64_t, Connection> open;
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

using parent_detail::Connection;
using parent_detail::Shared;
using tracker::TrackingCommandEnum;

// Following stops: said once. The connections that are still ours are shut down (their children
// see the end and stop tracking), and so is the listener if it is: either wakes the listener
// thread, which then closes what is still ours and ends. (With nothing of ours left to wake it,
// it holds nothing the program could miss.)
void stop_following_children(Shared& shared) {
    stop_following(FOLLOWING_STOPPED_MESSAGE);
    {
        std::lock_guard lock(shared.children_mutex);
        for (auto& [key, sender] : shared.children) sender.socket()->shut_down();
    }
    std::lock_guard lock(shared.descriptors_mutex);
    if (shared.listener.is_ours()) ::shutdown(shared.listener.get(), SHUT_RDWR);
}

// Has the tracker forget what the process still holds, after everything sent to it so far.
void release_process(Shared& shared, pid_t pid) {
    try {
        // Fails only when the state thread is gone, and then nothing is tracked any more.
        (void)shared.state_sender.send_deferrable(
            tracker::ReleaseProcessCommand{.pid = memory::ProcessUid(static_cast<uint32_t>(pid))});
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

void report_connection_error(const Error& error) {
    say(fmt::format("=Quorvex= Error handling subprocess IPC in parent: Err({})\n", error.chain()));
}

// Ends a connection: it leaves the epoll instance and `children`, is shut down (the child sees
// the end, and so does a fan-out that has it out), and its process is released after everything
// it sent. Its descriptor closes once that fan-out lets go of it too.
void end_connection(Shared& shared, uint64_t serial) {
    auto found = shared.open.find(serial);
    if (found == shared.open.end()) return;
    Connection& connection = found->second;
    {
        // A descriptor the program closed has left the instance with its last copy; one it
        // replaced is not ours to name.
        std::lock_guard lock(shared.descriptors_mutex);
        if (connection.socket->is_ours() && shared.epoll.is_ours()) {
            ::epoll_ctl(shared.epoll.get(), EPOLL_CTL_DEL, connection.socket->fd(), nullptr);
        }
    }
    connection.socket->shut_down();
    {
        std::lock_guard lock(shared.children_mutex);
        auto child = shared.children.find(connection.key);
        if (child != shared.children.end() && child->second.socket() == connection.socket) {
            shared.children.erase(child);
        }
    }
    connection_ended(shared, connection.pid, connection.serial);
    shared.open.erase(found);
}

// Hands on every whole message the connection's buffer holds. An error ends the connection.
Status handle_messages(Shared& shared, Connection& connection) {
    for (;;) {
        std::optional<std::span<const uint8_t>> payload = QUORVEX_TRY(connection.buffer.front());
        if (!payload) return {};
        Result<MessageFromChild> message = decode_message<MessageFromChild>(*payload);
        connection.buffer.pop();
        if (!message) return std::unexpected(std::move(message).error());
        if (auto* update = std::get_if<MessageFromChild::UpdateFromChild>(&message->value())) {
            // A late command about a process image that a newer one has replaced.
            const std::optional<memory::ProcessUid> about = update->command.process();
            if (about && connection.pid > 0 &&
                about->value == static_cast<uint32_t>(connection.pid) &&
                superseded(shared, connection.pid, connection.serial)) {
                continue;
            }
            // The command carries the child's own process id. The channel is unbounded: this
            // never waits. While commands flow the state thread polls its channel, so the send
            // need not wake it; an idle state thread blocked without a time limit is woken.
            auto sent = shared.state_sender.send_deferrable(std::move(update->command));
            if (!sent) return std::unexpected(Error(std::string(sent.error().message())));
            continue;
        }
        auto& response = std::get<MessageFromChild::Response>(message->value());
        std::optional<channel::OneshotSender<Shared::Sample>> slot;
        {
            std::lock_guard lock(shared.pending_mutex);
            auto found = shared.pending.find(response.command_id);
            if (found != shared.pending.end()) {
                slot.emplace(std::move(found->second));
                shared.pending.erase(found);
            }
        }
        // A late reply finds no slot; a slot whose fan-out has stopped waiting drops the sample.
        if (slot) (void)std::move(*slot).send(std::move(response.response));
    }
}

// Reads what the connection holds and hands it on. Returns false when following stops.
bool read_connection(Shared& shared, uint64_t serial) {
    auto found = shared.open.find(serial);
    if (found == shared.open.end()) return true;
    Connection& connection = found->second;
    Result<size_t> read = read_available(connection.socket->descriptor(), connection.buffer);
    if (read && *read > 0) {
        if (Status handled = handle_messages(shared, connection); !handled) {
            report_connection_error(handled.error());
            end_connection(shared, serial);
        }
        return true;
    }
    if (!read && read.error().kind() == ErrorKind::WouldBlock) return true;
    if (!read && is_descriptor_gone(read.error())) {
        stop_following_children(shared);
        return false;
    }
    // The end of the stream, or an error: the commands before it have been handed on.
    if (!read && !is_connection_closed(read.error())) report_connection_error(read.error());
    end_connection(shared, serial);
    return true;
}

// Only processes of our own user may talk to us. The peer's credentials, when it is one.
Result<SocketPeer> check_peer(const OwnFd& connection) {
    if (!connection.is_ours()) return std::unexpected(descriptor_gone());
    const SocketPeer peer = QUORVEX_TRY(socket_peer(connection.get()));
    if (!peer.own_user) {
        return make_error("refused a connection from process {} of user {}, not ours", peer.pid,
                          peer.uid);
    }
    return peer;
}

// Takes a new connection in: its reading in the epoll instance, its sending half in `children`.
Status open_connection(Shared& shared, OwnFd accepted, const SocketPeer& peer) {
    const int key = accepted.get();
    std::shared_ptr<ChannelSocket> socket = QUORVEX_TRY(share_socket(std::move(accepted)));
    const uint64_t serial = ++shared.connections;
    {
        std::lock_guard lock(shared.descriptors_mutex);
        if (!socket->is_ours() || !shared.epoll.is_ours())
            return std::unexpected(descriptor_gone());
        epoll_event event{.events = EPOLLIN, .data = {.u64 = serial}};
        if (::epoll_ctl(shared.epoll.get(), EPOLL_CTL_ADD, key, &event) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    connection_opened(shared, peer.pid, serial);
    {
        std::lock_guard lock(shared.children_mutex);
        shared.children.insert_or_assign(key, MessageSender<RunCommandInChild>(socket));
    }
    Connection connection;
    connection.socket = std::move(socket);
    connection.key = key;
    connection.pid = peer.pid;
    connection.serial = serial;
    shared.open.emplace(serial, std::move(connection));
    return {};
}

// Accepts every connection waiting. Returns false when following stops.
bool accept_connections(Shared& shared) {
    for (;;) {
        if (!shared.listener.is_ours()) {
            stop_following_children(shared);
            return false;
        }
        const int listener = shared.listener.get();
        Result<OwnFd> accepted = make_own([listener] {
            return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        });
        if (!accepted) {
            const int error = accepted.error().os_error();
            if (error == EAGAIN || error == EWOULDBLOCK) return true;
            if (error == EINTR || error == ECONNABORTED) continue;
            // Shut down by a thread that found the channel's descriptors gone.
            if (error == EINVAL && following_stopped()) return false;
            say(fmt::format("=Quorvex= Error accepting unix socket for subprocess IPC: {}\n",
                            accepted.error().chain()));
            std::this_thread::sleep_for(ACCEPT_PAUSE);
            return true;
        }
        Result<SocketPeer> peer = check_peer(*accepted);
        Status opened = peer ? open_connection(shared, std::move(*accepted), *peer)
                             : Status(std::unexpected(peer.error()));
        if (!opened && is_descriptor_gone(opened.error())) {
            stop_following_children(shared);
            return false;
        }
        if (!opened) {
            say(fmt::format("=Quorvex= Error accepting unix socket for subprocess IPC: {}\n",
                            opened.error().chain()));
        }
    }
}

// Following has stopped: every connection ends (their processes are released), and what is
// still ours of the listener and the instance is closed.
void tear_down(Shared& shared) {
    std::vector<uint64_t> serials;
    for (const auto& [serial, connection] : shared.open) serials.push_back(serial);
    for (uint64_t serial : serials) end_connection(shared, serial);
    {
        std::lock_guard lock(shared.children_mutex);
        shared.children.clear();
    }
    std::lock_guard lock(shared.descriptors_mutex);
    // The instance is known by the listener's registration: it goes first.
    shared.epoll.close();
    shared.listener.close();
}

void listen(Shared& shared) {
    constexpr int MAX_EVENTS = 64;
    epoll_event events[MAX_EVENTS];
    for (;;) {
        if (following_stopped()) return tear_down(shared);
        // The instance is still ours, and so is the listener registered in it: only then is
        // there anything to wait on.
        if (!shared.epoll.is_ours()) {
            stop_following_children(shared);
            return tear_down(shared);
        }
        const int ready = ::epoll_wait(shared.epoll.get(), events, MAX_EVENTS, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            stop_following_children(shared);
            return tear_down(shared);
        }
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[i].data.u64;
            const bool go_on =
                tag == LISTENER_TAG ? accept_connections(shared) : read_connection(shared, tag);
            if (!go_on) return tear_down(shared);
        }
    }
}

struct Listening {
    OwnFd listener;
    OwnFd epoll;
};

// Binds "memory.sock" in the directory and makes the epoll instance that waits for it. Made and
// entered in the channel's table on the calling thread: no fork can copy them unknown.
Result<Listening> listen_in(const std::filesystem::path& ipc_directory) {
    const SocketDirectory directory = QUORVEX_TRY(SocketDirectory::open(ipc_directory));
    const sockaddr_un address = directory.address();
    OwnFd listener = QUORVEX_TRY(
        make_own([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return std::unexpected(os_error(errno));
    }
    OwnFd epoll = QUORVEX_TRY(make_own_epoll(listener, LISTENER_TAG));
    return Listening{.listener = std::move(listener), .epoll = std::move(epoll)};
}

void run_listener(std::shared_ptr<Shared> shared) {
    // The system's own thread: it never records its allocations.
    allocator::prevent_tracking().forever();
    try {
        listen(*shared);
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
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();
    Result<Listening> listening = listen_in(ipc_directory);
    if (!listening) {
        // The job goes on in this process; nothing it forks is followed.
        stop_following(fmt::format(
            "=Quorvex= Cannot listen for the program's child processes in {}: {}; the processes "
            "it forks are not profiled.\n",
            ipc_directory.native(), listening.error().chain()));
        auto shared = std::make_shared<Shared>(std::move(state_sender), OwnFd(), OwnFd());
        return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(shared, reply_window));
    }
    auto shared = std::make_shared<Shared>(std::move(state_sender), std::move(listening->listener),
                                           std::move(listening->epoll));
    start_own_threads([&] { std::thread(run_listener, shared).detach(); });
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

bool ChildProcessManager::check_before_fork() {
    if (::getpid() != shared_->owner) return true;
    if (following_stopped()) return false;
    bool listener_ours;
    {
        std::lock_guard lock(shared_->descriptors_mutex);
        listener_ours = shared_->listener.is_ours();
    }
    if (listener_ours) return true;
    stop_following_children(*shared_);
    return false;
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
    // Children are not followed any more: they are let go, and nothing is asked of them.
    if (following_stopped()) {
        for (auto& [key, sender] : taken) sender.socket()->shut_down();
        return {};
    }
    auto requests = new_commands(taken.size());
    // One deadline for the whole fan-out, fixed before the first send: the replies' window, and
    // also how long a child that does not read its socket can hold up the sends.
    const Clock::time_point deadline = Clock::now() + reply_window_;

    std::vector<bool> failed(taken.size(), false);
    bool descriptors_gone = false;
    size_t index = 0;
    for (auto& [key, sender] : taken) {
        const Status sent = sender.send_until(requests[index].first, deadline);
        if (!sent) {
            failed[index] = true;
            if (is_descriptor_gone(sent.error())) {
                descriptors_gone = true;
            } else if (!is_connection_closed(sent.error())) {
                say(fmt::format(
                    "=Quorvex= Unexpected error sending command to child process via IPC: {}\n",
                    sent.error().chain()));
            }
        }
        ++index;
    }
    if (descriptors_gone) stop_following_children(*shared_);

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
            // A child whose request could not be sent is dropped with its sending half, and so is
            // every child once following has stopped. An entry that a new connection registered
            // meanwhile under the same key stays: the key was free again, so the taken child's
            // connection has ended.
            if (following_stopped()) {
                sender.socket()->shut_down();
            } else if (!failed[index]) {
                shared_->children.try_emplace(key, std::move(sender));
            }
            ++index;
        }
    }
    return samples;
}

std::vector<ChildProcessManager::Sample> ChildProcessManager::run_command_in_children_blocking() {
    return run_command_in_children();
}

}  // namespace quorvex::ipc
