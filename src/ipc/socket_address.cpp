#include "ipc/socket_address.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ipc/framing.h"

namespace quorvex::ipc {

Result<SocketDirectory> SocketDirectory::open(const std::filesystem::path& directory) {
    // A trailing separator would make the system follow a symbolic link.
    std::filesystem::path path = directory.has_filename() ? directory : directory.parent_path();
    UniqueFd fd(
        move_above_program_descriptors(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)));
    if (!fd) return std::unexpected(os_error(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_error(errno));
    return SocketDirectory(std::move(path), std::move(fd), status);
}

sockaddr_un SocketDirectory::address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = (path_ / MEMORY_SOCKET).native();
    // The descriptor's own table: the calling thread's (the profiler's threads may keep one of
    // their own).
    if (text.size() >= sizeof address.sun_path) {
        text = fmt::format("/proc/thread-self/fd/{}/{}", fd_.get(), MEMORY_SOCKET);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace quorvex::ipc
