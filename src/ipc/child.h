#pragma once

// The child's side of the channel: a thread of its own connects to the first profiled process's
// socket, forwards every tracking command of the child's command channel, in order, and answers
// each sampling request with a sample of the child.

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "ipc/asio.h"
#include "ipc/event_loop.h"
#include "ipc/locked_sender.h"
#include "ipc/message_channel.h"
#include "memory/commands.h"
#include "util/channel.h"
#include "util/error.h"

namespace quorvex::ipc {

// Workers of the child's blocking pool: one may be waiting for the command channel while another
// computes a reply.
inline constexpr size_t CHILD_BLOCKING_THREADS = 2;

// Starts the channel thread (unnamed) and returns it; the caller detaches it. The thread owns the
// receiving end. Once its connection has ended, whatever the reason (the command channel was
// closed and drained, the first process closed the connection or went away, the socket could not
// be reached or was not to be trusted, a send failed), it closes the command channel: what is
// still queued is dropped, and every later send fails, so that the child stops tracking rather
// than keep commands that nobody will read. Then it writes its message, if any, drops its event
// loop (closing the connection and ending the workers) and only then sets `done` (release). A
// panic ends it without setting `done` (the channel is closed all the same).
// The workers of its blocking pool are started before this returns, so every thread of the
// channel exists by then.
std::thread run_ipc_child(std::filesystem::path ipc_directory,
                          channel::Receiver<memory::api::TrackingCommandEnum> receiver,
                          std::shared_ptr<std::atomic<bool>> done);

// Connects to "memory.sock" in `ipc_directory` and forwards commands until the command channel
// is closed and drained, or closed (success), the parent closes the connection (success), or a
// send fails otherwise (that error, with the context "Error sending from IPC child to parent").
// Answers requests meanwhile.
//
// Nothing is sent unless the socket is trusted: its directory must be a directory of this
// process's user (not a symbolic link) that no other user may write to, and the process listening
// on it must be of this user too. A socket that is not trusted, or a failure to connect, is the
// error returned; the system's errors come unchanged.
asio::awaitable<Status> connect(EventLoop& loop, std::filesystem::path ipc_directory,
                                channel::Receiver<memory::api::TrackingCommandEnum>& receiver);

// Answers every request of the parent until the connection ends, and then closes the command
// channel through `commands` (the forwarding loop ends with it). A request that cannot be read
// (other than at the end of the connection) is reported, and no more are answered, while
// commands go on being forwarded.
asio::awaitable<void> handle_incoming_commands(EventLoop& loop,
                                               MessageReceiver<RunCommandInChild> receiver,
                                               std::shared_ptr<LockedSender> sender,
                                               channel::Closer commands);

}  // namespace quorvex::ipc
