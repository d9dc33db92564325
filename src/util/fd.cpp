#include "util/fd.h"

#include <cerrno>

namespace quorvex {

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
        if (written == 0) return WROTE_NOTHING;
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace quorvex
