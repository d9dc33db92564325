#include "ipc/child.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ipc/asio.h"
#include "ipc/framing.h"
#include "memory/broken_state.h"
#include "memory/own_heap.h"
#include "memory/thread_state.h"
#include "util/drop_guard.h"
#include "util/fd.h"
#include "util/own_thread_signals.h"

namespace quorvex::ipc {

namespace {

// A program that closes every descriptor it does not know before it execs (a subprocess started
// with a function to run before exec is forked through the interpreter, so it is a profiled child
// until the exec) closes the connection's descriptors under this thread. For this child the
// connection is over then, as if the first process had closed it, and nothing is said: standard
// error may already be the new program's.
bool closed_under_us(const Error& error) { return error.os_error() == EBADF; }

using memory::api::TrackingCommandEnum;
using CommandReceiver = channel::Receiver<TrackingCommandEnum>;

// How many commands the forwarding loop sends at most before it lets other tasks run.
constexpr uint64_t YIELD_EVERY = 64;

// The socket's directory is trusted when nobody but this process's user can have put the socket
// there: it is a directory itself (not a symbolic link to one), it belongs to this user, and no
// other user may write in it. A directory that cannot be looked at fails with the system's error.
Status check_directory(const std::filesystem::path& directory) {
    // A trailing separator would make the system follow a symbolic link.
    const std::filesystem::path path =
        directory.has_filename() ? directory : directory.parent_path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(os_error(errno));
    const auto refuse = [&path](const std::string& reason) {
        return make_error("Refusing the socket directory {}: {}", path.native(), reason);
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
Status check_listener(int socket, const std::filesystem::path& path) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (peer.uid != ::geteuid()) {
        return make_error(
            "Refusing the socket {}: its listener is process {} of user {}, not of this "
            "process's user {}",
            path.native(), peer.pid, peer.uid, ::geteuid());
    }
    return {};
}

Result<UniqueFd> connect_socket(const std::filesystem::path& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(os_error(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
           0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return socket;
}

// The next command, waiting for it on a worker of the blocking pool when none is queued, so the
// loop goes on serving requests meanwhile. The worker sleeps until a command comes or the queue
// ends, never waking while the program is idle. Nothing once every sender is gone and the queue
// is drained, or once the queue is closed.
asio::awaitable<std::optional<TrackingCommandEnum>> next_command(EventLoop& loop,
                                                                 CommandReceiver& receiver) {
    for (;;) {
        auto queued = receiver.try_receive();
        if (queued) co_return std::move(*queued);
        if (queued.error() == channel::TryRecvError::Disconnected) co_return std::nullopt;
        auto waited = co_await run_blocking(loop.blocking_pool(), [&receiver] {
            // The worker is an ordinary thread of the child: what it frees here is the queue's.
            const memory::thread_state::NoTracking no_tracking =
                memory::thread_state::prevent_tracking();
            return receiver.receive();
        });
        if (waited && *waited) co_return std::move(**waited);
        if (waited) co_return std::nullopt;  // the queue has ended
        // The wait panicked (the panic hook has reported it): ask again.
    }
}

void run_channel_thread(const std::filesystem::path& ipc_directory, CommandReceiver& receiver,
                        std::atomic<bool>& done, std::unique_ptr<EventLoop> loop) {
    // However the thread ends, the queue is closed before the loop goes: a worker of the loop's
    // pool may be waiting on it, and the loop waits for its workers. From then on nothing is
    // queued in vain: the senders see the end, and the child stops tracking.
    const channel::Closer closer = receiver.closer();
    const util::DropGuard close_queue([&closer] { closer.close(); });
    memory::broken_state::failpoint("child_ipc_startup");
    const memory::thread_state::NoTracking no_tracking = memory::thread_state::prevent_tracking();

    std::optional<Status> result;
    std::exception_ptr failure;
    asio::co_spawn(loop->context(), connect(*loop, ipc_directory, receiver),
                   [&](std::exception_ptr exception, Status status) {
                       failure = exception;
                       result = std::move(status);
                       // Unfinished reply tasks and the request loop are abandoned with the loop.
                       loop->context().stop();
                   });
    loop->context().run();
    closer.close();
    // A panic inside `connect` ends the thread like one outside it: without setting `done`.
    if (failure) std::rethrow_exception(failure);

    if (result && !*result) {
        say(fmt::format("=Quorvex= Error in subprocess IPC: {}\n", result->error().chain()));
    }
    loop.reset();
    { auto gone = std::move(receiver); }
    // No command of this process will be delivered any more, so its threads stop reporting:
    // what this thread and the workers let go of (the dropped queue) is freed now, not left for
    // a report that never comes.
    memory::own_heap::stop_deferring();
    // Only now, with every descriptor of the connection closed, every worker ended and every
    // command dropped: a process that exits once it sees `done` does not race this thread.
    done.store(true, std::memory_order_release);
}

}  // namespace

std::thread run_ipc_child(std::filesystem::path ipc_directory, CommandReceiver receiver,
                          std::shared_ptr<std::atomic<bool>> done) {
    // Called by initialisation on an application thread: what is allocated here is ours.
    const memory::thread_state::NoTracking no_tracking = memory::thread_state::prevent_tracking();
    // The loop's workers and the channel thread are the profiler's: they never take a signal.
    const BlockSignalsForNewThreads blocked;
    // Built here, so its workers exist once this returns: see the header.
    std::unique_ptr<EventLoop> loop = EventLoop::create(CHILD_BLOCKING_THREADS);
    return std::thread([ipc_directory = std::move(ipc_directory), receiver = std::move(receiver),
                        done = std::move(done), loop = std::move(loop)]() mutable {
        try {
            run_channel_thread(ipc_directory, receiver, *done, std::move(loop));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // A panic: the panic hook has reported it and marked profiling broken.
        }
        // After a panic: the values the receiver still holds go on this thread.
        { auto gone = std::move(receiver); }
        memory::own_heap::stop_deferring();
    });
}

// GCC 12 matches the coroutine frame's class-specific allocation, once inlined, against the
// wrong deallocation and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> connect(EventLoop& loop, std::filesystem::path ipc_directory,
                                CommandReceiver& receiver) {
    memory::broken_state::failpoint("child_ipc");
    // Nothing is sent to a socket that another user could have placed or listens on.
    if (Status trusted = check_directory(ipc_directory); !trusted) co_return trusted;
    const std::filesystem::path path = ipc_directory / MEMORY_SOCKET;
    Result<UniqueFd> socket = connect_socket(path);
    if (!socket) co_return std::unexpected(std::move(socket).error());
    if (Status trusted = check_listener(socket->get(), path); !trusted) co_return trusted;
    Result<ChildChannel> channel =
        open_channel<MessageFromChild, RunCommandInChild>(std::move(*socket));
    if (!channel) co_return std::unexpected(std::move(channel).error());

    auto sender = std::make_shared<LockedSender>(std::move(channel->sender));
    asio::co_spawn(
        loop.context(),
        handle_incoming_commands(loop, std::move(channel->receiver), sender, receiver.closer()),
        asio::detached);

    for (uint64_t forwarded = 1;; ++forwarded) {
        // While a backlog drains and the socket keeps up, nothing here suspends: let the loop
        // run the other tasks (a request, a computed reply) now and then.
        if (forwarded % YIELD_EVERY == 0) {
            co_await asio::post(loop.context().get_executor(), asio::use_awaitable);
        }
        std::optional<TrackingCommandEnum> command = co_await next_command(loop, receiver);
        if (!command) co_return Status{};
        Status sent;
        {
            const AsyncMutex::Guard guard = co_await sender->mutex.lock();
            sent = co_await sender->sender.send(MessageFromChild::update(std::move(*command)));
        }
        if (!sent) {
            if (is_connection_closed(sent.error()) || closed_under_us(sent.error())) {
                co_return Status{};
            }
            co_return std::unexpected(
                std::move(sent).error().context("Error sending from IPC child to parent"));
        }
    }
}
#pragma GCC diagnostic pop

asio::awaitable<void> handle_incoming_commands(EventLoop& loop,
                                               MessageReceiver<RunCommandInChild> receiver,
                                               std::shared_ptr<LockedSender> sender,
                                               channel::Closer commands) {
    for (;;) {
        Result<RunCommandInChild> request = co_await receiver.receive();
        if (!request) {
            if (is_connection_closed(request.error()) || closed_under_us(request.error())) {
                // The connection is over: nobody will read another command. The forwarding
                // loop, even one waiting for the next command, ends.
                commands.close();
            } else {
                say(fmt::format("=Quorvex= Error reading IPC command from parent: {}\n",
                                request.error().chain()));
            }
            co_return;
        }
        std::move(*request).run(loop, sender);
    }
}

}  // namespace quorvex::ipc
