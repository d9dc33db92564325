/*
 * Opens `path` relative to `directory` without blocking or taking a controlling terminal, and
 * checks the opened descriptor with fstat before reading anything. A result is Read only when the
 * file is regular, no larger than `largest` at the look, and still no larger once it has been
 * read. A failed call leaves its errno in `error`, and `status` is filled once fstat has
 * succeeded.
 */
#include "util/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace quorvex {

SmallFile read_small_file(int directory, const char* path, size_t largest, bool follow_links) {
    SmallFile file;
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    // UniqueFd closes the descriptor on every return below.
    const UniqueFd fd(::openat(directory, path, flags));
    struct stat status {};
    // fstat asks about the descriptor, not the path, so the file checked is the one read.
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        file.error = errno;
        return file;
    }
    file.status = status;
    if (!S_ISREG(status.st_mode)) {
        file.outcome = SmallFile::Outcome::NotRegular;
        return file;
    }
    if (static_cast<uint64_t>(status.st_size) > largest) {
        file.outcome = SmallFile::Outcome::TooLarge;
        return file;
    }
    // Read to the bound and one byte more: that byte shows a file that grew since the look.
    char chunk[4096];
    while (file.text.size() <= largest) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.error = errno;
            file.text.clear();
            return file;
        }
        if (n == 0) break;
        file.text.append(chunk, static_cast<size_t>(n));
    }
    // With `largest` 10 and a file grown to 11 bytes, the loop stops after 11, so the file is
    // TooLarge and its text is dropped.
    if (file.text.size() > largest) {
        file.text.clear();
        file.outcome = SmallFile::Outcome::TooLarge;
        return file;
    }
    file.outcome = SmallFile::Outcome::Read;
    return file;
}

}  // namespace quorvex
