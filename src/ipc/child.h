#pragma once

// The child's side of the channel: a thread of its own connects to the first profiled process's
// socket and forwards every tracking command of the child's command channel, in order; once
// connected it starts a second thread that answers each sampling request with a sample of the
// child. No other thread and no descriptor but the connection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ipc/message_channel.h"
#include "tracker/commands.h"
#include "util/channel.h"
#include "util/error.h"

namespace quorvex::ipc {

// The channel thread connects once the child has a command that needs delivery
// (tracker::needs_delivery: one that changes what the child holds), or this long after it starts,
// whichever comes first: less than one sampling period, so that a child that lives on is asked
// for its samples from about the first process's next tick on. A child that ends sooner with
// nothing of the kind to deliver (a fork followed at once by exec or exit) never makes the first
// process wake up for it.
inline constexpr std::chrono::milliseconds CONNECT_AT_THE_LATEST{40};

// The most commands, and about the most bytes, one write of the channel thread carries: what is
// queued goes out together.
inline constexpr size_t FORWARD_BATCH_COMMANDS = 256;
inline constexpr size_t FORWARD_BATCH_BYTES = 64 * 1024;

// Once connected, while commands flow, the channel thread looks for them this often: the child's
// recording commands do not wake it (tracker/child_channel.h), as the state thread's do not. After
// an interval without any, it sleeps until the next command wakes it.
inline constexpr std::chrono::milliseconds FORWARD_POLL_INTERVAL{10};

struct ChannelThreadOptions {
    // For a freshly forked child: the thread starts on the caller's processor and stays there
    // until it has stopped waiting to connect (util/same_processor.h).
    bool on_this_processor = false;
    // CONNECT_AT_THE_LATEST, but for tests that wait on either side of it.
    std::chrono::milliseconds connect_at_the_latest = CONNECT_AT_THE_LATEST;
    // Set (release) once the thread has connected, when given.
    std::shared_ptr<std::atomic<bool>> connected;
};

// Starts the channel thread (unnamed) and returns it; the caller detaches it. The thread owns the
// receiving end, and connects as CONNECT_AT_THE_LATEST says; until then it keeps what is queued.
// When the command channel ends before that, it ends without connecting, unless what it kept
// needs delivery. Once its connection has ended, whatever the reason (the command channel was
// closed and drained, the first process closed the connection or went away, the socket could not
// be reached or was not to be trusted, the program closed or replaced the connection's
// descriptor, a send failed), it closes the command channel: what is still queued is dropped,
// and every later send fails, so that the child stops tracking rather than keep commands that
// nobody will read. Then it writes its message, if any, ends the connection (the request thread
// with it) and only then sets `done` (release). A panic ends it without setting `done` (the
// channel is closed all the same). The threads block every asynchronous signal.
std::thread run_ipc_child(std::filesystem::path ipc_directory,
                          channel::Receiver<tracker::TrackingCommandEnum> receiver,
                          std::shared_ptr<std::atomic<bool>> done,
                          ChannelThreadOptions options = {});

// Connects to "memory.sock" in `ipc_directory`. Nothing is sent unless the socket is trusted:
// its directory must be a directory of this process's user (not a symbolic link) that no other
// user may write to, and the process listening on it must be of this user too. A socket that is
// not trusted, or a failure to connect, is the error returned; the system's errors come
// unchanged.
Result<ChildChannel> connect(const std::filesystem::path& ipc_directory);

// Forwards commands, those `kept` before the connection and then those of the channel (polled:
// FORWARD_POLL_INTERVAL), until the command channel is closed and drained, or closed (success),
// the parent closes the connection or the program closes or replaces its descriptor (success;
// following then stops quietly in this process, ipc/channel_descriptors.h), or a send fails
// otherwise (that error, with the context "Error sending from IPC child to parent").
Status forward_commands(MessageSender<MessageFromChild>& sender,
                        channel::Receiver<tracker::TrackingCommandEnum>& receiver,
                        std::vector<tracker::TrackingCommandEnum> kept = {});

// Answers every request of the parent until the connection ends, and then closes the command
// channel through `commands` (the forwarding ends with it). A request that cannot be read (other
// than at the end of the connection) is reported, and no more are answered, while commands go
// on being forwarded.
void answer_requests(MessageReceiver<RunCommandInChild>& receiver,
                     MessageSender<MessageFromChild>& sender, const channel::Closer& commands);

// The kernel thread ids of the channel's threads of this process that run now; returns how many
// it wrote (at most `capacity`). The watcher of a child's last program thread tells them apart
// from the program's with it.
size_t channel_thread_ids(pid_t* out, size_t capacity) noexcept;

}  // namespace quorvex::ipc
