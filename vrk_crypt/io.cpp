/*
 * Implements the byte sinks and sources. `read_exact` loops over any `ByteSource` until a buffer
 * is full. The fd classes call POSIX read, write and lseek on a descriptor they do not own, and
 * the buffer classes copy to and from memory.
 */
#include "vrk_crypt/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "util/fd.h"

namespace quorvex::vrk_crypt {

Status read_exact(ByteSource& source, std::span<uint8_t> buffer) {
    size_t filled = 0;
    while (filled < buffer.size()) {
        size_t got = QUORVEX_TRY(source.read(buffer.subspan(filled)));
        // A zero return means the source has ended; without this check the loop would spin
        // forever.
        if (got == 0) {
            return make_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        }
        filled += got;
    }
    return {};
}

Status FdWriter::write_all(std::span<const uint8_t> bytes) {
    // The helper returns 0 on success, WROTE_NOTHING (reported here as WriteZero), or any other
    // code, which is handed to errno_error.
    const int code = quorvex::write_all(fd_, bytes);
    if (code == WROTE_NOTHING) {
        return make_error(ErrorKind::WriteZero, "failed to write whole buffer");
    }
    if (code != 0) return errno_error("Failed to write", code);
    return {};
}

Status FdWriter::flush() { return {}; }

Result<size_t> FdReader::read(std::span<uint8_t> buffer) {
    while (true) {
        ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<size_t>(got);
        // An interrupted read is retried; any other failure is reported with errno.
        if (errno != EINTR) return errno_error("Failed to read", errno);
    }
}

Result<uint64_t> FdReader::position() {
    off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return errno_error("Failed to get the file position", errno);
    return static_cast<uint64_t>(offset);
}

Result<uint64_t> FdReader::length() {
    // The length is found by seeking to the end and back, so the read position survives. If the
    // seek back fails, the position is left at the end.
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return errno_error("Failed to get the file position", errno);
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return errno_error("Failed to seek to the end of the file", errno);
    if (::lseek(fd_, here, SEEK_SET) < 0) {
        return errno_error("Failed to seek back in the file", errno);
    }
    return static_cast<uint64_t>(end);
}

Status FdReader::seek_to(uint64_t offset) {
    // An offset beyond off_t's range would turn negative in the cast, so it is refused first.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return make_error("Seek offset {} is out of range", offset);
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return errno_error("Failed to seek in the file", errno);
    }
    return {};
}

Status BufferWriter::write_all(std::span<const uint8_t> bytes) {
    try {
        out_->insert(out_->end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory while writing {} bytes", bytes.size());
    }
    return {};
}

Result<size_t> BufferReader::read(std::span<uint8_t> buffer) {
    if (position_ >= data_.size()) return 0;
    // Copies at most what is left. A position set past the end by `seek_to` reads as end of data
    // instead of out of bounds.
    size_t count = std::min<uint64_t>(buffer.size(), data_.size() - position_);
    std::memcpy(buffer.data(), data_.data() + position_, count);
    position_ += count;
    return count;
}

Status BufferReader::seek_to(uint64_t offset) {
    position_ = offset;
    return {};
}

}  // namespace quorvex::vrk_crypt
