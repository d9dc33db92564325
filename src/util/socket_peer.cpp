/*
 * Asks the kernel through getsockopt with SO_PEERCRED for the peer's pid and uid, and compares
 * that uid with this process's effective uid.
 */
#include "util/socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvex {

Result<SocketPeer> socket_peer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::unexpected(os_error(errno));
    }
    return SocketPeer{.pid = peer.pid, .uid = peer.uid, .own_user = peer.uid == ::geteuid()};
}

}  // namespace quorvex
