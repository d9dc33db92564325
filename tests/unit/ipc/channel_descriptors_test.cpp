#include "ipc/channel_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "ipc/event_loop.h"
#include "ipc/message_channel.h"
#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The remembered descriptors (the low numbers a test process uses).
std::set<int> remembered() {
    std::set<int> fds;
    for (int fd = 0; fd < 4096; ++fd) {
        if (is_remembered(fd)) fds.insert(fd);
    }
    return fds;
}

// What the system calls a descriptor: "anon_inode:[eventpoll]", "socket:[123]", ...
std::string target_of(int fd) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// An event loop's reactor keeps three descriptors of its own, out of sight: they are remembered
// while the loop lives (and are what they should be), and forgotten when it goes.
TEST(ChannelDescriptors, AnEventLoopsReactorIsRememberedWhileItLives) {
    const std::set<int> before = remembered();
    auto loop = EventLoop::create(1);
    std::multiset<std::string> kinds;
    std::set<int> added;
    for (int fd : remembered()) {
        if (before.contains(fd)) continue;
        added.insert(fd);
        kinds.insert(target_of(fd));
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"anon_inode:[eventfd]", "anon_inode:[eventpoll]",
                                                 "anon_inode:[timerfd]"}));
    loop.reset();
    for (int fd : added) EXPECT_FALSE(is_remembered(fd)) << fd;
}

// In a forked child, the channel's descriptors are closed and the program's are left alone.
// What the channel's owners close in the parent is forgotten first, so a number that the program
// opens again afterwards is not closed in a child.
TEST(ChannelDescriptors, AForkedChildClosesTheChannelsOwnAndNothingElse) {
    const std::set<int> before = remembered();
    auto [channel_end, program_end] = socket_pair();
    auto loop = EventLoop::create(1);
    const LoopSocket socket(std::move(channel_end));
    const int socket_fd = socket.fd();
    int reused = -1;
    {
        auto [closed_end, other] = socket_pair();
        reused = closed_end.get();
        const LoopSocket gone(std::move(closed_end));
        EXPECT_TRUE(is_remembered(reused));
    }
    EXPECT_FALSE(is_remembered(reused));
    // The program opens a descriptor: it gets a number the channel had.
    const UniqueFd program_reuse(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(program_reuse.get(), reused);
    ASSERT_TRUE(is_remembered(socket_fd));
    const size_t channel_count = remembered().size() - before.size();
    // The socket and the loop's reactor (its pool opens none).
    ASSERT_EQ(channel_count, 4u);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const size_t closed = close_inherited_descriptors();
        int failures = 0;
        if (is_open(socket_fd)) failures |= 1;
        if (!is_open(program_end.get())) failures |= 2;
        if (!is_open(program_reuse.get())) failures |= 4;
        if (!remembered().empty()) failures |= 8;
        if (closed != before.size() + channel_count) failures |= 16;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent keeps everything.
    EXPECT_TRUE(is_open(socket_fd));
    EXPECT_TRUE(is_remembered(socket_fd));
}

}  // namespace
}  // namespace quorvex::ipc
