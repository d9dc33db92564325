/*
 * Builds and moves frames over a non-blocking socket, with an optional deadline on every wait. A
 * sender frames its payload with frame_payload and pushes the bytes with send_all, which polls for
 * writability whenever the kernel's buffer is full. A reader keeps one FrameBuffer per connection:
 * read_frame asks front for a whole frame, reads more through read_available when there is none,
 * and polls for readability once the socket is empty. Every loop checks that the descriptor is
 * still ours before it touches the number.
 */
#include "ipc/framing.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/channel_descriptors.h"

namespace quorvex::ipc {

namespace {

// Copied byte by byte, so a header needs no alignment inside the buffer.
uint32_t read_u32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Waits until the socket is ready for `events` or the deadline passes: false when it passed.
Result<bool> wait_ready(const OwnFd& socket, short events,
                        std::optional<Clock::time_point> deadline) {
    for (;;) {
        if (!socket.is_ours()) return std::unexpected(descriptor_gone());
        // Without a deadline, -1 makes poll wait with no limit.
        int timeout_ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            // A passed deadline is false rather than an error; each caller turns it into its own
            // TimedOut message.
            if (left <= Clock::duration::zero()) return false;
            // Rounded up, so that a wait never ends just before the deadline and spins.
            timeout_ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // An EINTR comes back to this point and recomputes what is left, so interruptions never
        // stretch the deadline.
        pollfd entry{.fd = socket.get(), .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, timeout_ms);
        // POLLNVAL means the number names no open descriptor any more, which is treated like a
        // descriptor that is no longer ours. POLLHUP or POLLERR still count as ready, so the send
        // or recv that follows reports the actual error.
        if (ready > 0)
            return (entry.revents & POLLNVAL) == 0 ? Result<bool>(true)
                                                   : std::unexpected(descriptor_gone());
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    }
}

}  // namespace

bool is_connection_closed(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::ConnectionReset:
        case ErrorKind::BrokenPipe:
        case ErrorKind::UnexpectedEof:
            return true;
        default:
            return false;
    }
}

Error could_not_send() { return Error("could not send", ErrorKind::WriteZero); }

Error could_not_read() { return Error("could not read", ErrorKind::UnexpectedEof); }

Result<std::vector<uint8_t>> frame_payload(std::vector<uint8_t> payload) {
    if (payload.size() > MAX_FRAME_PAYLOAD) {
        return make_error("a payload of {} bytes is larger than a frame can carry ({} bytes)",
                          payload.size(), MAX_FRAME_PAYLOAD);
    }
    const uint32_t length = static_cast<uint32_t>(payload.size());
    // The descriptor count is always zero, because front refuses any frame that declares
    // descriptors.
    const uint32_t descriptors = 0;
    std::vector<uint8_t> frame(FRAME_HEADER_BYTES + payload.size());
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, &descriptors, 4);
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_HEADER_BYTES);
    return frame;
}

Status send_all(const OwnFd& socket, std::span<const uint8_t> bytes,
                std::optional<Clock::time_point> deadline) {
    size_t written = 0;
    while (written < bytes.size()) {
        if (!socket.is_ours()) return std::unexpected(descriptor_gone());
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT makes a
        // full buffer return EAGAIN, so waiting happens only in wait_ready, where the deadline
        // holds.
        const ssize_t n = ::send(socket.get(), bytes.data() + written, bytes.size() - written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A partial write is normal: the next send resumes at `written`.
            written += static_cast<size_t>(n);
        } else if (n == 0) {
            return std::unexpected(could_not_send());
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const bool ready = QUORVEX_TRY(wait_ready(socket, POLLOUT, deadline));
            if (!ready) {
                return make_error(ErrorKind::TimedOut,
                                  "timed out waiting for the peer to take its messages");
            }
        } else if (errno != EINTR) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

FrameBuffer::FrameBuffer()
    : data_(std::make_unique_for_overwrite<uint8_t[]>(INITIAL_CAPACITY)),
      capacity_(INITIAL_CAPACITY) {}

void FrameBuffer::reallocate(size_t capacity) {
    auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    std::memcpy(data.get(), data_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(data);
    capacity_ = capacity;
}

std::span<uint8_t> FrameBuffer::space() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
    // The bytes a complete front frame still needs, or a header's worth.
    const size_t wanted = std::max(front_frame_, FRAME_HEADER_BYTES);
    // The buffered bytes are compacted when the end has reached capacity, or when the room from
    // `begin_` on cannot hold the wanted bytes. For example, with capacity 64 KiB, `begin_` 60 KiB
    // and `end_` 64 KiB, the 4 KiB left move to offset 0.
    if (end_ == capacity_ || (capacity_ - begin_ < wanted && begin_ > 0)) {
        // Move what is buffered to the front first.
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Still full after compaction means one frame fills the whole buffer. For a 200 KiB frame in
    // 64 KiB, the buffer grows to min(200, 128) = 128 KiB, then to 200 KiB. The end_ + 1 floor
    // keeps the span non-empty when `front_frame_` is still 0.
    if (end_ == capacity_) {
        // Full of one unfinished frame: grow, but never past the frame and never more than
        // doubling what the peer has actually sent.
        reallocate(std::max(end_ + 1, std::min(front_frame_, 2 * capacity_)));
    }
    return std::span<uint8_t>(data_.get() + end_, capacity_ - end_);
}

void FrameBuffer::commit(size_t count) { end_ += count; }

Result<std::optional<std::span<const uint8_t>>> FrameBuffer::front() {
    // `front_frame_` caches the parsed header, so a frame that arrives over several reads has its
    // header checked only once.
    if (front_frame_ == 0) {
        if (buffered() < FRAME_HEADER_BYTES) return std::nullopt;
        const uint32_t length = read_u32(data_.get() + begin_);
        const uint32_t descriptors = read_u32(data_.get() + begin_ + 4);
        if (length > MAX_FRAME_PAYLOAD) {
            return make_error("a frame declares a payload of {} bytes, more than the limit of {}",
                              length, MAX_FRAME_PAYLOAD);
        }
        if (descriptors != 0) {
            return make_error("a frame declares {} file descriptors; none are ever passed",
                              descriptors);
        }
        // Both limits are checked before `front_frame_` is set, so space never grows toward a
        // refused length.
        front_frame_ = FRAME_HEADER_BYTES + length;
    }
    if (buffered() < front_frame_) return std::nullopt;
    return std::span<const uint8_t>(data_.get() + begin_ + FRAME_HEADER_BYTES,
                                    front_frame_ - FRAME_HEADER_BYTES);
}

void FrameBuffer::pop() {
    begin_ += front_frame_;
    front_frame_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
    // A large frame's room goes back once it is handled.
    if (capacity_ > INITIAL_CAPACITY && buffered() <= INITIAL_CAPACITY) {
        reallocate(INITIAL_CAPACITY);
    }
}

Result<size_t> read_available(const OwnFd& socket, FrameBuffer& buffer) {
    for (;;) {
        if (!socket.is_ours()) return std::unexpected(descriptor_gone());
        const std::span<uint8_t> space = buffer.space();
        // With MSG_DONTWAIT an empty socket fails with EAGAIN, which read_frame expects to be of
        // kind WouldBlock; n == 0 commits nothing and reports the end of stream.
        const ssize_t n = ::recv(socket.get(), space.data(), space.size(), MSG_DONTWAIT);
        if (n >= 0) {
            buffer.commit(static_cast<size_t>(n));
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

Result<std::vector<uint8_t>> read_frame(const OwnFd& socket, FrameBuffer& buffer,
                                        std::optional<Clock::time_point> deadline) {
    for (;;) {
        std::optional<std::span<const uint8_t>> payload = QUORVEX_TRY(buffer.front());
        if (payload) {
            std::vector<uint8_t> copy(payload->begin(), payload->end());
            buffer.pop();
            return copy;
        }
        Result<size_t> read = read_available(socket, buffer);
        // A read of zero bytes before a whole frame means the peer ended the stream in between
        // frames or in the middle of one.
        if (read && *read == 0) return std::unexpected(could_not_read());
        if (read) continue;
        if (read.error().kind() != ErrorKind::WouldBlock) return std::unexpected(read.error());
        const bool ready = QUORVEX_TRY(wait_ready(socket, POLLIN, deadline));
        if (!ready) return make_error(ErrorKind::TimedOut, "timed out waiting for a message");
    }
}

}  // namespace quorvex::ipc
