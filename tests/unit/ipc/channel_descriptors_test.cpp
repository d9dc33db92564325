#include "ipc/channel_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "ipc_support.h"

namespace quorvex::ipc {
namespace {

using namespace testing;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

OwnFd own_socket() {
    return make_own([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }).value();
}

// Runs `check` in a forked child of this test program; its exit status.
template <class F>
int in_child(F check) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(check());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The number of sockets this process holds.
int open_sockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ++count;
    }
    return count;
}

// A socket is ours while its number holds it: not after the program closed it, nor after it put
// something else there (a file by dup2, another socket by closing ours and making its own).
TEST(ChannelDescriptors, ASocketIsOursOnlyWhileItsNumberHoldsIt) {
    struct Case {
        const char* name;
        void (*spoil)(int number);
    };
    const Case cases[] = {
        {"untouched", [](int) {}},
        {"closed", [](int number) { ::close(number); }},
        {"a file put there",
         [](int number) {
             const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ::dup2(file, number);
             ::close(file);
         }},
        {"another socket made there",
         [](int number) {
             ::close(number);
             const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             if (other != number) {
                 ::dup2(other, number);
                 ::close(other);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnFd socket = own_socket();
        const int number = socket.get();
        c.spoil(number);
        const bool untouched = std::string(c.name) == "untouched";
        EXPECT_EQ(socket.is_ours(), untouched);
        socket.close();
        // Closed only when it was ours; what the program put there stays open.
        EXPECT_EQ(is_open(number), !untouched && std::string(c.name) != "closed");
        if (!untouched) ::close(number);
    }
}

// A process started with its standard descriptors closed, as a daemon is: the channel's socket,
// epoll instance and accepted connection take none of 0, 1 and 2, and sit at or above the floor,
// so the program's next open() gets 0 and its writes to 1 never reach the channel.
TEST(ChannelDescriptors, NoneTakesAStandardNumberOrTheProgramsNext) {
    const int status = in_child([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        OwnFd listener = own_socket();
        OwnFd epoll = make_own_epoll(listener, 0).value();
        auto [program_end, peer] = socket_pair();
        OwnFd adopted = adopt_descriptor(std::move(peer)).value();
        const int floor = descriptor_floor();
        int failures = 0;
        for (const OwnFd* own : {&listener, &epoll, &adopted}) {
            if (own->get() < floor) failures |= 1;
            if (!own->is_ours()) failures |= 2;
        }
        // The program's end of the pair took the lowest free number, and its next open() gets
        // the next one: 0 and 1, as without the channel.
        if (program_end.get() != 0) failures |= 4;
        if (::open("/dev/null", O_RDONLY) != 1) failures |= 8;
        return failures;
    });
    EXPECT_EQ(status, 0) << "1: below the floor; 2: not known as ours; 4, 8: the program's "
                            "numbers moved";
}

// The epoll instance is known by the probe socket registered in it (every instance has the same
// device and inode): another instance put at its number is not ours, even one that holds a
// registration with the same data.
TEST(ChannelDescriptors, AnEpollInstanceIsOursWhileItHoldsItsProbe) {
    OwnFd probe = own_socket();
    OwnFd epoll = make_own_epoll(probe, 42).value();
    EXPECT_TRUE(epoll.is_ours());

    const int number = epoll.get();
    const int other = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(other, 0);
    epoll_event registered{.events = EPOLLIN, .data = {.u64 = 42}};
    const int stranger = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::epoll_ctl(other, EPOLL_CTL_ADD, stranger, &registered), 0);
    ASSERT_EQ(::dup2(other, number), number);
    EXPECT_FALSE(epoll.is_ours());
    epoll.close();
    EXPECT_TRUE(is_open(number));
    ::close(number);
    ::close(other);
    ::close(stranger);
    // Nor is it once its probe is gone.
    OwnFd again = make_own_epoll(probe, 7).value();
    EXPECT_TRUE(again.is_ours());
    probe.close();
    EXPECT_FALSE(again.is_ours());
    const int unknown = again.get();
    again.close();
    EXPECT_TRUE(is_open(unknown));
    ::close(unknown);
}

// In a forked child, the descriptors of the table that are still what the parent made are closed,
// and the numbers the program filled after closing them are left alone and counted.
TEST(ChannelDescriptors, AForkedChildClosesOnlyWhatIsStillTheChannels) {
    const size_t before = descriptor_count();
    OwnFd listener = own_socket();
    OwnFd epoll = make_own_epoll(listener, 0).value();
    OwnFd connection = own_socket();
    OwnFd closed_by_program = own_socket();
    const int program_number = closed_by_program.get();
    // The program closes it and opens a file that gets its number (as an open() does once every
    // lower number is taken).
    const UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ::close(program_number);
    ASSERT_EQ(::fcntl(opened.get(), F_DUPFD_CLOEXEC, program_number), program_number);
    auto [program_end, peer] = socket_pair();
    ASSERT_EQ(descriptor_count(), before + 4);

    const int status = in_child([&] {
        const InheritedDescriptors inherited = close_inherited_descriptors();
        int failures = 0;
        if (is_open(listener.get()) || is_open(epoll.get()) || is_open(connection.get())) {
            failures |= 1;
        }
        if (!is_open(program_number) || !is_open(program_end.get())) failures |= 2;
        if (inherited.closed != before + 3 || inherited.replaced != 1) failures |= 4;
        if (descriptor_count() != 0) failures |= 8;
        return failures;
    });
    EXPECT_EQ(status, 0) << "1: a descriptor of the channel stayed open; 2: one of the program's "
                            "was closed; 4: wrong counts; 8: the table was not emptied";
    // The parent keeps everything.
    EXPECT_TRUE(listener.is_ours() && epoll.is_ours() && connection.is_ours());
    ::close(program_number);
}

// A descriptor is made and entered under the table's lock, which a fork waits for: a child never
// holds a socket of the channel that the table does not know, however the fork falls between a
// thread's making and entering one.
TEST(ChannelDescriptors, AForkNeverCopiesADescriptorTheTableDoesNotKnow) {
    const int sockets_before = open_sockets();
    std::atomic<bool> stop{false};
    std::thread maker([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            OwnFd socket = own_socket();
        }
    });
    int leaked = 0;
    for (int i = 0; i < 100; ++i) {
        const int status = in_child([&] {
            (void)close_inherited_descriptors();
            return open_sockets() - sockets_before;
        });
        if (status != 0) ++leaked;
    }
    stop = true;
    maker.join();
    EXPECT_EQ(leaked, 0);
}

TEST(ChannelDescriptors, FollowingStopsOnceWithOneLine) {
    const int status = in_child([] {
        CapturedStderr captured;
        if (following_stopped()) return 1;
        stop_following("the one line\n");
        stop_following("a second line\n");
        stop_following_quietly();
        if (!following_stopped()) return 2;
        return captured.text() == "the one line\n" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quorvex::ipc
