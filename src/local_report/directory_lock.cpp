/*
 * Takes a flock(2) lock on a directory by trying without blocking and sleeping between tries,
 * until the lock is granted or `patience` runs out.
 */
#include "local_report/directory_lock.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace quorvex::local_report {

Status lock_directory(int fd, int operation, std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + patience;
    // A holder moves a report in within milliseconds; the waits grow to a tenth of a second.
    std::chrono::milliseconds pause{1};
    // Because each try is non-blocking, the deadline can be checked between tries. An interrupted
    // try is repeated at once.
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // These error codes are taken to mean that no such lock exists here, so this returns
            // success without a lock.
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL) {
                return {};
            }
            return errno_error("Couldn't lock the directory", errno);
        }
        if (Clock::now() >= deadline) {
            return make_error(
                ErrorKind::TimedOut,
                fmt::format("Another process held the directory for more than {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(patience).count()));
        }
        const timespec wait{0, static_cast<long>(pause.count()) * 1'000'000};
        ::nanosleep(&wait, nullptr);
        // The pauses run 1, 2, 4, … 64 ms, then stay at 100 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds{100});
    }
    return {};
}

}  // namespace quorvex::local_report
