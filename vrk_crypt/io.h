#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

// The byte sinks and sources that the archive code reads and writes through.
//
// The archive is written to and read from plain file descriptors in the system: the
// store-and-upload step creates a temporary file, wraps its descriptor in an FdWriter for
// ArchiverV1, seeks it back to the start and wraps it in an FdReader for `unpack`. The fd
// wrappers borrow the descriptor: they never close it, so the owner can seek and read it after
// `finish`. Buffer wrappers serve tests and in-memory use.
namespace quorvex::vrk_crypt {

// A target that takes whole buffers.
class Writer {
  public:
    virtual ~Writer() = default;
    // Writes every byte of `bytes` or fails.
    virtual Status write_all(std::span<const uint8_t> bytes) = 0;
    // Pushes out whatever the writer buffers itself.
    virtual Status flush() = 0;
};

// A source of bytes read front to back.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `buffer.size()` bytes; 0 means the end of the data (for a non-empty buffer).
    virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
};

// A source that also knows where it is and how long it is.
class SeekableReader : public ByteSource {
  public:
    // The current read position from the start.
    virtual Result<uint64_t> position() = 0;
    // The total length of the data (the read position is left unchanged).
    virtual Result<uint64_t> length() = 0;
    virtual Status seek_to(uint64_t offset) = 0;
};

// Fills `buffer` completely; a source that ends first gives an error of kind UnexpectedEof.
Status read_exact(ByteSource& source, std::span<uint8_t> buffer);

// Writes to a borrowed file descriptor (partial writes and EINTR are retried). Nothing is
// buffered in user space, so `flush` has nothing to do.
class FdWriter final : public Writer {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    Status write_all(std::span<const uint8_t> bytes) override;
    Status flush() override;

  private:
    int fd_;
};

// Reads a borrowed, seekable file descriptor.
class FdReader final : public SeekableReader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    Result<size_t> read(std::span<uint8_t> buffer) override;
    Result<uint64_t> position() override;
    Result<uint64_t> length() override;
    Status seek_to(uint64_t offset) override;

  private:
    int fd_;
};

// Appends to a borrowed byte vector.
class BufferWriter final : public Writer {
  public:
    explicit BufferWriter(std::vector<uint8_t>& out) : out_(&out) {}
    Status write_all(std::span<const uint8_t> bytes) override;
    Status flush() override { return {}; }

  private:
    std::vector<uint8_t>* out_;
};

// Reads a borrowed byte span.
class BufferReader final : public SeekableReader {
  public:
    explicit BufferReader(std::span<const uint8_t> data) : data_(data) {}
    Result<size_t> read(std::span<uint8_t> buffer) override;
    Result<uint64_t> position() override { return position_; }
    Result<uint64_t> length() override { return data_.size(); }
    Status seek_to(uint64_t offset) override;

  private:
    std::span<const uint8_t> data_;
    uint64_t position_ = 0;
};

}  // namespace quorvex::vrk_crypt
