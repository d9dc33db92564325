#pragma once

// File descriptors: the one owner class, and the one loop that writes a whole buffer (also the
// lines the user reads on standard error).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace quorvex {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (its error ignored) and owns `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor held now, for a caller that wants the close's error (a delayed write
    // error shows here): 0, or the errno of the failed close. An interrupted close counts as
    // done (the descriptor is released either way).
    int close() noexcept;

  private:
    int fd_ = -1;
};

// The lowest number that the profiler's own long-lived descriptors take in the program's table:
// half the soft RLIMIT_NOFILE, at most 512, at least 3. Numbers 0, 1 and 2 are the program's
// even when closed (a daemon started with them closed opens its log there), and the program's
// open() takes the lowest free number: far above the numbers a program holds, ours never take
// the number its next open() would get. Not higher: the kernel sizes a process's descriptor
// table to its highest number, and a limit of 64 must still leave room (half of it is the
// program's).
int descriptor_floor() noexcept;

// Moves a descriptor just made to the lowest free number at or above descriptor_floor(),
// close-on-exec. When every such number is taken, the lowest free one above 2 will do, and one
// already above 2 stays where it is. Returns the number, or -1 with errno (EMFILE: only 0 to 2
// were free) after closing `fd`. Keeps errno on success.
int move_above_program_descriptors(int fd) noexcept;

// What `write_all` returns when a write accepted no byte of a non-empty rest.
inline constexpr int WROTE_NOTHING = -1;

// Writes all of `bytes` to `fd`, retrying partial and interrupted (EINTR) writes. Returns 0 when
// every byte was written; otherwise the errno of the write that failed, or WROTE_NOTHING. Makes
// no allocation and does not throw.
int write_all(int fd, const void* bytes, size_t size) noexcept;
inline int write_all(int fd, std::string_view text) noexcept {
    return write_all(fd, text.data(), text.size());
}
inline int write_all(int fd, std::span<const uint8_t> bytes) noexcept {
    return write_all(fd, bytes.data(), bytes.size());
}

// Writes a line for the user to standard error, whole or as far as it goes (an error is ignored:
// there is nowhere else to say it).
inline void say(std::string_view line) noexcept { write_all(STDERR_FILENO, line); }

}  // namespace quorvex
