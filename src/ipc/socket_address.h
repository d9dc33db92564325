#pragma once

// Where the channel's socket is reached: "memory.sock" in the socket directory, by an address
// that fits a socket address's 108 bytes however long the directory's path is (a TMPDIR of a CI
// runner or a build tool can be longer than that on its own).
//
// The directory is held open (O_PATH) while the address is used. When "<directory>/memory.sock"
// fits, the address is that path; otherwise it goes through the descriptor,
// "/proc/thread-self/fd/<n>/memory.sock", which names the very directory held, so no rename of
// a component of the long path can move the socket elsewhere meanwhile.

#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>

#include "util/error.h"
#include "util/fd.h"

namespace quorvex::ipc {

class SocketDirectory {
  public:
    // Opens `directory` as it is: a symbolic link at its end is opened as the link, not
    // followed, so that status() shows it. A trailing separator is ignored. The system's error
    // when it cannot be opened.
    static Result<SocketDirectory> open(const std::filesystem::path& directory);

    // The directory as given, without a trailing separator.
    const std::filesystem::path& path() const { return path_; }
    // What the descriptor holds (lstat of the path, taken through the descriptor).
    const struct stat& status() const { return status_; }

    // The address of "memory.sock" in it; valid while this is.
    sockaddr_un address() const;

  private:
    SocketDirectory(std::filesystem::path path, UniqueFd fd, const struct stat& status)
        : path_(std::move(path)), fd_(std::move(fd)), status_(status) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    struct stat status_ {};
};

}  // namespace quorvex::ipc
