#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quorvex
