#include "ipc/channel_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// The child's private dirty memory in kB, read without allocating.
long private_dirty_kb() {
    const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* field = std::strstr(text, "Private_Dirty:");
    return field == nullptr ? -1 : std::strtol(field + std::strlen("Private_Dirty:"), nullptr, 10);
}

// The table is one flag per possible descriptor (64 KiB of static storage). A child that only
// reads the flags of the descriptors it does not hold keeps sharing the table's pages with its
// parent; writing every flag would give it its own copy of each.
TEST(ChannelDescriptors, AForkedChildWritesOnlyTheFlagsOfWhatItCloses) {
    // Every page of the table is there in the parent (reading a page never written may make the
    // system give the process one), so that what the child adds is what it writes.
    for (int fd = 0; fd < DESCRIPTOR_SLOTS; ++fd) (void)is_remembered(fd);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const long before = private_dirty_kb();
        (void)close_inherited_descriptors();
        const long after = private_dirty_kb();
        // Less than half of the table's pages: a page or two of the stack and of the flags that
        // were set may be written.
        ::_exit(before < 0 || after < 0 ? 2 : after - before < DESCRIPTOR_SLOTS / 1024 / 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child wrote to the table's pages; 2: no reading";
}

}  // namespace
}  // namespace quorvex::ipc
