#pragma once

// The child's side of the channel: a thread of its own connects to the first profiled process's
// socket, forwards every tracking command of the child's command channel, in order, and answers
// each sampling request with a sample of the child.

#include <atomic>
#include <chrono>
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
// How long one wait of a worker for the next command lasts before the loop asks again. Bounds how
// long dropping the loop can wait for that worker once the connection has ended.
inline constexpr std::chrono::milliseconds COMMAND_WAIT{250};

// Starts the channel thread (unnamed) and returns it; the caller detaches it. The thread sets
// `done` (release) once its connection has ended, whatever the reason, except when it panics.
// The workers of its blocking pool are started before this returns, so every thread of the
// channel exists by then.
//
// The receiving end is kept for the rest of the process, also after the thread has ended, so the
// command channel stays open: commands queued from then on stay in memory, never forwarded, and
// the senders never see a closed channel.
std::thread run_ipc_child(std::filesystem::path ipc_directory,
                          channel::Receiver<memory::api::TrackingCommandEnum> receiver,
                          std::shared_ptr<std::atomic<bool>> done);

// Connects to "memory.sock" in `ipc_directory` and forwards commands until the command channel
// is closed and drained (success), the parent closes the connection (success), or a send fails
// otherwise (that error, with the context "Error sending from IPC child to parent"). A failure to
// connect is returned as the operating system's error. Answers requests meanwhile.
asio::awaitable<Status> connect(EventLoop& loop, std::filesystem::path ipc_directory,
                                channel::Receiver<memory::api::TrackingCommandEnum>& receiver);

// Answers every request of the parent until the connection ends; a request that cannot be read
// (other than at the end of the connection) is reported, and no more are answered.
asio::awaitable<void> handle_incoming_commands(EventLoop& loop,
                                               MessageReceiver<RunCommandInChild> receiver,
                                               std::shared_ptr<LockedSender> sender);

}  // namespace quorvex::ipc
