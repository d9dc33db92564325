/*
 * Wraps a connection's socket for sharing: share_socket sets the descriptor non-blocking, which
 * send_all and read_available rely on, and then hands it out shared. shut_down ends both
 * directions.
 */
#include "ipc/message_channel.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace quorvex::ipc {

void ChannelSocket::shut_down() const noexcept {
    // errno is restored, so a shutdown on an error path leaves the caller's errno as it was.
    const int kept_errno = errno;
    if (fd_.is_ours()) ::shutdown(fd_.get(), SHUT_RDWR);
    errno = kept_errno;
}

Result<std::shared_ptr<ChannelSocket>> share_socket(OwnFd socket) {
    if (!socket.is_ours()) return std::unexpected(descriptor_gone());
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0)) {
        return std::unexpected(os_error(errno));
    }
    return std::make_shared<ChannelSocket>(std::move(socket));
}

}  // namespace quorvex::ipc
