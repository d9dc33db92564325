#pragma once

// A typed message channel over one connected Unix stream socket: one end sends one message type
// and receives the other. The socket is the channel's (ipc/channel_descriptors.h) and
// non-blocking; both halves of an end share it, and it is closed when the last of them goes.
// Every operation blocks the calling thread, up to an optional deadline, and checks before each
// system call that the socket is still ours.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipc/channel_descriptors.h"
#include "ipc/framing.h"
#include "ipc/messages.h"
#include "util/error.h"
#include "util/fd.h"

namespace quorvex::ipc {

// The connected socket that the halves of one end share.
class ChannelSocket {
  public:
    explicit ChannelSocket(OwnFd fd) noexcept : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    const OwnFd& descriptor() const { return fd_; }
    bool is_ours() const { return fd_.is_ours(); }

    // Ends the connection both ways, if the socket is still ours: a thread waiting on it wakes
    // and finds the end of the stream, and so does the peer once every copy is gone.
    void shut_down() const noexcept;

  private:
    OwnFd fd_;
};

// The sending half. Frames of concurrent senders never interleave: each whole write holds the
// half's lock. A message that cannot be serialised fails before any byte is written.
template <class T>
class MessageSender {
  public:
    explicit MessageSender(std::shared_ptr<ChannelSocket> socket)
        : socket_(std::move(socket)), mutex_(std::make_unique<std::mutex>()) {}

    int fd() const { return socket_->fd(); }
    const std::shared_ptr<ChannelSocket>& socket() const { return socket_; }

    // Writes the message's frame, waiting for the socket to take it until `deadline` (none: no
    // limit).
    Status send_until(const T& message, std::optional<Clock::time_point> deadline) {
        std::vector<uint8_t> frame = QUORVEX_TRY(frame_of(message));
        return send_frames_until(frame, deadline);
    }

    // Writes whole frames (frame_of's, one after another) in one go.
    Status send_frames_until(std::span<const uint8_t> frames,
                             std::optional<Clock::time_point> deadline) {
        std::lock_guard lock(*mutex_);
        return send_all(socket_->descriptor(), frames, deadline);
    }

    static Result<std::vector<uint8_t>> frame_of(const T& message) {
        return frame_payload(QUORVEX_TRY(encode_message(message)));
    }

  private:
    std::shared_ptr<ChannelSocket> socket_;
    std::unique_ptr<std::mutex> mutex_;
};

// The receiving half: reads a frame and deserialises its payload (bytes after the message are
// ignored). A payload that is not a valid message is an error of kind Other. One thread at a
// time.
template <class T>
class MessageReceiver {
  public:
    explicit MessageReceiver(std::shared_ptr<ChannelSocket> socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_->fd(); }
    const std::shared_ptr<ChannelSocket>& socket() const { return socket_; }

    // The next message, waiting until `deadline` (none: no limit).
    Result<T> receive_until(std::optional<Clock::time_point> deadline) {
        std::vector<uint8_t> payload =
            QUORVEX_TRY(read_frame(socket_->descriptor(), buffer_, deadline));
        return decode_message<T>(payload);
    }

  private:
    std::shared_ptr<ChannelSocket> socket_;
    FrameBuffer buffer_;
};

template <class Out, class In>
struct MessageChannel {
    MessageSender<Out> sender;
    MessageReceiver<In> receiver;
};

// The socket made non-blocking and shared, for the halves of one end.
Result<std::shared_ptr<ChannelSocket>> share_socket(OwnFd socket);

// The channel over a connected socket of the channel's: it sends `Out` and receives `In`.
template <class Out, class In>
Result<MessageChannel<Out, In>> open_channel(OwnFd socket) {
    std::shared_ptr<ChannelSocket> shared = QUORVEX_TRY(share_socket(std::move(socket)));
    return MessageChannel<Out, In>{MessageSender<Out>(shared), MessageReceiver<In>(shared)};
}

// The same over a socket made elsewhere (a test's), entered in the table first.
template <class Out, class In>
Result<MessageChannel<Out, In>> open_channel(UniqueFd socket) {
    return open_channel<Out, In>(QUORVEX_TRY(adopt_descriptor(std::move(socket))));
}

// The parent's end: it sends requests and receives the children's messages.
using ParentChannel = MessageChannel<RunCommandInChild, MessageFromChild>;
// The child's end.
using ChildChannel = MessageChannel<MessageFromChild, RunCommandInChild>;

}  // namespace quorvex::ipc
