/*
 * Keeps the profiler's descriptors out of the low numbers that the program's own open() calls
 * take. descriptor_floor derives that floor from the soft RLIMIT_NOFILE, and
 * move_above_program_descriptors duplicates a fresh descriptor to the floor with close-on-exec,
 * then closes the original. write_all loops until a buffer is fully written.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace quorvex {

namespace {

constexpr int PREFERRED_FLOOR = 512;
constexpr int FIRST_AFTER_STANDARD = 3;

}  // namespace

int descriptor_floor() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return PREFERRED_FLOOR;
    }
    const rlim_t half = limit.rlim_cur / 2;
    // A soft limit of 64 gives 32, one of 4096 gives 2048, clamped to 512, and one of 4 gives 2,
    // raised to 3.
    return static_cast<int>(std::clamp<rlim_t>(half, FIRST_AFTER_STANDARD, PREFERRED_FLOOR));
}

int move_above_program_descriptors(int fd) noexcept {
    if (fd < 0) return fd;
    const int kept_errno = errno;
    const int floor = descriptor_floor();
    if (fd >= floor) {
        errno = kept_errno;
        return fd;
    }
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (moved < 0 && fd < FIRST_AFTER_STANDARD)
        moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_AFTER_STANDARD);
    if (moved < 0) {
        if (fd >= FIRST_AFTER_STANDARD) {
            // Nothing free higher up: it stays the lowest free number above the standard ones.
            errno = kept_errno;
            return fd;
        }
        const int error = errno;
        ::close(fd);
        // fcntl answers EINVAL when the wanted minimum is not below the descriptor limit, which
        // here means that no number above 2 was free.
        errno = error == EINVAL ? EMFILE : error;
        return -1;
    }
    ::close(fd);
    errno = kept_errno;
    return moved;
}

int UniqueFd::close() noexcept {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

int write_all(int fd, const void* bytes, size_t size) noexcept {
    const auto* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that accepts nothing and reports no error would repeat forever, so it ends the
        // loop.
        if (written == 0) return WROTE_NOTHING;
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace quorvex
