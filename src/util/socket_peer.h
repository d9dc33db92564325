#pragma once

#include <sys/types.h>

#include "util/error.h"

namespace quorvex {

// The process at the other end of a connected Unix socket, as the kernel recorded it when the
// connection was made (SO_PEERCRED).
struct SocketPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    // Whether it runs as this process's effective user: only such a peer is trusted.
    bool own_user = false;
};

// The peer of the Unix socket `fd`, or the system's error (os_error) when it has none.
Result<SocketPeer> socket_peer(int fd);

}  // namespace quorvex
