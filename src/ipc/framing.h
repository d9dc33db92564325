#pragma once

// The byte stream between a parent and one of its children: the socket's name, the frame around
// every message, which errors end a connection, and the frame buffer that readers share.
//
// A frame is an 8-byte header, little-endian: the payload length (u32) and the number of file
// descriptors passed with the payload (u32, always 0 here), then the payload itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvex::ipc {

class OwnFd;  // ipc/channel_descriptors.h

// The socket file inside the IPC directory.
inline constexpr std::string_view MEMORY_SOCKET = "memory.sock";

inline constexpr size_t FRAME_HEADER_BYTES = 8;
// The largest payload a reader accepts. The messages of this system stay far below it; a larger
// declared length comes from a corrupt or hostile peer and is refused before anything is
// allocated for it.
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 256u * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// True for the errors that are the normal end of a connection: reset, broken pipe, end of file.
bool is_connection_closed(const Error& error);

// A write that wrote nothing: "could not send" (WriteZero).
Error could_not_send();
// A read that found the peer's end of stream: "could not read" (UnexpectedEof).
Error could_not_read();
// The header followed by the payload. A payload above MAX_FRAME_PAYLOAD cannot be framed (an
// error of kind Other): the peer would refuse it.
Result<std::vector<uint8_t>> frame_payload(std::vector<uint8_t> payload);

// Writes all of `bytes` to the (non-blocking) socket, waiting for it to become writable as
// needed, until `deadline` at the latest (none: no limit). Never raises SIGPIPE: a closed peer is
// an error of kind BrokenPipe. Running out of time is an error of kind TimedOut. Before each
// write and each wait the socket is checked to be still ours; when it is not, nothing more is
// done with the number and the error is descriptor_gone().
Status send_all(const OwnFd& socket, std::span<const uint8_t> bytes,
                std::optional<Clock::time_point> deadline);

// The receiving side's buffer: bytes read from the socket go in, whole frames come out. It grows
// only as bytes arrive (at most doubling what it holds), so a declared length never makes it
// allocate more than twice what the peer really sent.
class FrameBuffer {
  public:
    FrameBuffer();

    // Room for the next read (never empty).
    std::span<uint8_t> space();
    // `count` bytes were read into the front of `space()`.
    void commit(size_t count);

    // The payload of the first frame when the whole of it is buffered; nothing when more bytes
    // are needed. A header that declares more than MAX_FRAME_PAYLOAD bytes, or descriptors, is an
    // invalid frame (kind Other). The payload stays valid until `pop`.
    Result<std::optional<std::span<const uint8_t>>> front();
    // Drops the frame that `front` returned.
    void pop();

    // Bytes buffered and not yet handed out.
    size_t buffered() const { return end_ - begin_; }

  private:
    static constexpr size_t INITIAL_CAPACITY = 64 * 1024;

    // Replaces the storage with `capacity` bytes (at least what is buffered), what is buffered
    // moved to the front.
    void reallocate(size_t capacity);

    // Left uninitialised: a connection touches only the pages its bytes reach.
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    // The size of the frame at the front (header included), once its header is known.
    size_t front_frame_ = 0;
};

// Reads from the (non-blocking) socket into the buffer until it holds a whole frame, waiting for
// readability until `deadline` at the latest (none: no limit), and returns a copy of the
// payload; the frame is popped. The peer's end of stream is "could not read". The socket is
// checked before each read and wait, as in send_all.
Result<std::vector<uint8_t>> read_frame(const OwnFd& socket, FrameBuffer& buffer,
                                        std::optional<Clock::time_point> deadline);

// One read of what the (non-blocking) socket holds into the buffer, after checking that it is
// still ours: the number of bytes read, 0 at the peer's end of stream; an error of kind
// WouldBlock when nothing is there yet.
Result<size_t> read_available(const OwnFd& socket, FrameBuffer& buffer);

}  // namespace quorvex::ipc
