#pragma once

// A typed message channel over one connected Unix stream socket. Each end holds the socket twice:
// a duplicate descriptor that only sends (one message type) and the original that only receives
// (the other type). Both are non-blocking. The asynchronous operations run on the event loop of
// the thread that awaits them; the `_until` forms block the calling thread, with a deadline.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipc/asio.h"
#include "ipc/framing.h"
#include "ipc/messages.h"
#include "util/error.h"
#include "util/fd.h"

namespace quorvex::ipc {

// The descriptor plus, once an asynchronous operation needed one, its registration with the
// event loop (used only to wait for readiness; the reads and writes are our own). The descriptor
// is remembered as the channel's while this holds it (ipc/channel_descriptors.h).
class LoopSocket {
  public:
    explicit LoopSocket(UniqueFd fd);
    LoopSocket(LoopSocket&&) noexcept = default;
    LoopSocket& operator=(LoopSocket&&) noexcept;
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;
    ~LoopSocket();

    int fd() const { return fd_.get(); }

    // Waits on the calling coroutine's event loop until the socket is readable or writable.
    asio::awaitable<Status> wait(asio::posix::descriptor_base::wait_type type);

  private:
    void unregister() noexcept;

    UniqueFd fd_;
    std::optional<asio::posix::stream_descriptor> registration_;
};

// Writes whole frames.
class FrameSender {
  public:
    explicit FrameSender(UniqueFd fd) : socket_(std::move(fd)) {}

    int fd() const { return socket_.fd(); }
    // Writes the frame; waits for writability on the calling coroutine's event loop.
    asio::awaitable<Status> send(std::span<const uint8_t> frame);
    // Writes the frame from the calling thread, waiting for writability until `deadline`.
    Status send_until(std::span<const uint8_t> frame, std::optional<Clock::time_point> deadline);

  private:
    LoopSocket socket_;
};

// Reads whole frames.
class FrameReceiver {
  public:
    explicit FrameReceiver(UniqueFd fd) : socket_(std::move(fd)) {}

    int fd() const { return socket_.fd(); }
    // The next frame's payload, valid until the next call.
    asio::awaitable<Result<std::span<const uint8_t>>> receive();
    // The next frame's payload, read on the calling thread, waiting until `deadline`.
    Result<std::vector<uint8_t>> receive_until(std::optional<Clock::time_point> deadline);

  private:
    LoopSocket socket_;
    FrameBuffer buffer_;
    bool pop_before_next_ = false;
};

// The sending half: serialises a message and writes its frame. A message that cannot be
// serialised fails before any byte is written.
template <class T>
class MessageSender {
  public:
    explicit MessageSender(UniqueFd fd) : frames_(std::move(fd)) {}

    int fd() const { return frames_.fd(); }

    asio::awaitable<Status> send(const T& message) {
        Result<std::vector<uint8_t>> frame = frame_of(message);
        if (!frame) co_return std::unexpected(std::move(frame).error());
        co_return co_await frames_.send(*frame);
    }

    Status send_until(const T& message, std::optional<Clock::time_point> deadline) {
        std::vector<uint8_t> frame = QUORVEX_TRY(frame_of(message));
        return frames_.send_until(frame, deadline);
    }

  private:
    static Result<std::vector<uint8_t>> frame_of(const T& message) {
        return frame_payload(QUORVEX_TRY(encode_message(message)));
    }

    FrameSender frames_;
};

// The receiving half: reads a frame and deserialises its payload (bytes after the message are
// ignored). A payload that is not a valid message is an error of kind Other.
template <class T>
class MessageReceiver {
  public:
    explicit MessageReceiver(UniqueFd fd) : frames_(std::move(fd)) {}

    int fd() const { return frames_.fd(); }

    asio::awaitable<Result<T>> receive() {
        Result<std::span<const uint8_t>> payload = co_await frames_.receive();
        if (!payload) co_return std::unexpected(std::move(payload).error());
        co_return decode_message<T>(*payload);
    }

    Result<T> receive_until(std::optional<Clock::time_point> deadline) {
        std::vector<uint8_t> payload = QUORVEX_TRY(frames_.receive_until(deadline));
        return decode_message<T>(payload);
    }

  private:
    FrameReceiver frames_;
};

template <class Out, class In>
struct MessageChannel {
    MessageSender<Out> sender;
    MessageReceiver<In> receiver;
};

namespace detail {
// Makes the socket non-blocking and duplicates it: {sending descriptor, receiving descriptor}.
Result<std::pair<UniqueFd, UniqueFd>> split_socket(UniqueFd socket);
}  // namespace detail

// The channel over a connected socket: a duplicate of it sends `Out`, the socket itself receives
// `In`.
template <class Out, class In>
Result<MessageChannel<Out, In>> open_channel(UniqueFd socket) {
    auto [sending, receiving] = QUORVEX_TRY(detail::split_socket(std::move(socket)));
    return MessageChannel<Out, In>{MessageSender<Out>(std::move(sending)),
                                   MessageReceiver<In>(std::move(receiving))};
}

// The parent's end: it sends requests and receives the children's messages.
using ParentChannel = MessageChannel<RunCommandInChild, MessageFromChild>;
// The child's end.
using ChildChannel = MessageChannel<MessageFromChild, RunCommandInChild>;

}  // namespace quorvex::ipc
