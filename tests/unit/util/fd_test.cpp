#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

namespace quorvex {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
    auto [read_end, write_end] = make_pipe();
    const int fd = write_end.get();
    {
        UniqueFd moved(std::move(write_end));
        EXPECT_FALSE(write_end);
        EXPECT_EQ(moved.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));

    const int kept = read_end.release();
    EXPECT_FALSE(read_end);
    EXPECT_TRUE(is_open(kept));
    read_end.reset(kept);
    EXPECT_EQ(read_end.close(), 0);
    EXPECT_FALSE(read_end);
    EXPECT_FALSE(is_open(kept));
    EXPECT_EQ(read_end.close(), 0);  // nothing held: nothing to close
}

TEST(WriteAll, WritesMoreThanOnePipeBufferInFull) {
    auto [read_end, write_end] = make_pipe();
    const std::string text(1 << 20, 'q');
    std::string received;
    std::thread reader([&, fd = read_end.get()] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(write_all(write_end.get(), text), 0);
    write_end.reset();
    reader.join();
    EXPECT_EQ(received, text);
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
    auto [read_end, write_end] = make_pipe();
    const int closed = write_end.release();
    ::close(closed);
    EXPECT_EQ(write_all(closed, std::string_view("x")), EBADF);
    EXPECT_EQ(write_all(read_end.get(), std::string_view("")), 0);  // nothing to write
}

struct MoveCase {
    const char* name;
    rlim_t limit;        // the soft RLIMIT_NOFILE
    int taken_from;      // the program holds every number from it up to the limit (-1: none)
    int expected_floor;  // descriptor_floor()
    int expected;        // where a descriptor made at 0 goes; -1: refused with EMFILE
};

// With the standard descriptors closed (as a daemon starts), a descriptor made at 0 moves to the
// floor, or to the lowest number above 2 when the program holds the numbers from the floor on;
// with only 0 to 2 free it is refused. The program's next open() then gets 0, as without us.
TEST(MoveAbovePrograms, NeverKeepsAStandardNumberAndLeavesTheProgramsNextOpenAlone) {
    const MoveCase cases[] = {
        {"the usual limit", 1024, -1, 512, 512},
        {"a large limit", 1 << 20, -1, 512, 512},
        {"a limit of 64", 64, -1, 32, 32},
        {"a limit of 64, the upper half taken", 64, 32, 32, 3},
        {"a limit of 5", 5, -1, 3, 3},
        {"a limit of 3: only standard numbers", 3, -1, 3, -1},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failures = 0;
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            // Above the hard limit (a large limit of a small machine): as high as it goes.
            limit.rlim_cur = std::min(c.limit, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
            ::closefrom(0);
            if (c.taken_from >= 0) {
                const int file = ::open("/dev/null", O_RDONLY);
                for (int number = c.taken_from; number < static_cast<int>(c.limit); ++number) {
                    if (::dup2(file, number) != number) ::_exit(101);
                }
                ::close(file);
            }
            if (descriptor_floor() != c.expected_floor) failures |= 1;
            const int made = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (made != 0) ::_exit(102);
            errno = 0;
            const int moved = move_above_program_descriptors(made);
            if (moved != c.expected) failures |= 2;
            if (moved < 0 && errno != EMFILE) failures |= 4;
            if (moved >= 0 && (::fcntl(moved, F_GETFD) & FD_CLOEXEC) == 0) failures |= 8;
            if (moved >= 0 && errno != 0) failures |= 16;
            // The made number is free again: the program's next open() gets it.
            if (::open("/dev/null", O_RDONLY) != 0) failures |= 32;
            ::_exit(failures);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: floor; 2: where it went; 4: errno of a refusal; 8: close-on-exec; 16: errno "
               "changed; 32: the program's next open(); 100+: set-up";
    }
}

}  // namespace
}  // namespace quorvex
