/*
 * Tests socket_peer, which reports the credentials of the other end of a Unix socket: its pid, its
 * uid and whether that uid is ours, or an error for a descriptor that is not a socket. One case
 * uses a socket pair inside this process, one a pipe, and one, run only as root, accepts a
 * connection from a forked child that has switched its ids to kNobody.
 */
#include "util/socket_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/fd.h"

namespace quorvex {
namespace {

TEST(SocketPeer, OfAConnectionOfThisProcess) {
    int ends[2];
    // Both ends belong to this process, so the peer's pid and uid are our own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd first(ends[0]), second(ends[1]);
    const Result<SocketPeer> peer = socket_peer(first.get());
    ASSERT_TRUE(peer) << peer.error().chain();
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_TRUE(peer->own_user);
}

TEST(SocketPeer, NoneOnWhatIsNotASocket) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    const Result<SocketPeer> peer = socket_peer(read_end.get());
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().os_error(), ENOTSOCK);
    // The error carries no context beyond the bare ENOTSOCK.
    EXPECT_EQ(peer.error().chain(), os_error(ENOTSOCK).chain());
}

// A process of another user that connects is told apart (needs root to become that user).
TEST(SocketPeer, AnotherUsersProcessIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t kNobody = 65534;
    const std::filesystem::path directory =
        std::filesystem::path(::testing::TempDir()) / "quorvex-socket-peer";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    // The child runs as another user, so it must be able to reach the directory and, below, the
    // socket file.
    std::filesystem::permissions(directory, std::filesystem::perms::all);
    const std::string path = (directory / "socket").native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, which the memcpy copies with the size + 1.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first because once the user id is dropped the process may no longer
        // change its group.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                                    sizeof address) == 0;
        ::_exit(connected ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The connection waits in the backlog; its peer's credentials are those it connected with.
    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    const Result<SocketPeer> peer = socket_peer(connection.get());
    ASSERT_TRUE(peer) << peer.error().chain();
    // The recorded pid is the child's even though it has already exited.
    EXPECT_EQ(peer->pid, child);
    EXPECT_EQ(peer->uid, kNobody);
    EXPECT_FALSE(peer->own_user);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace quorvex
