#pragma once

// Small fixtures of the channel tests: connected socket pairs, captured standard error and a few
// commands and samples.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "performance/process_sample.h"
#include "tracker/commands.h"
#include "util/fd.h"

namespace quorvex::ipc::testing {

using namespace std::chrono_literals;

inline std::pair<UniqueFd, UniqueFd> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return {};
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline void write_bytes(int fd, const std::vector<uint8_t>& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        written += static_cast<size_t>(n);
    }
}

// Everything the peer has sent so far and that can be read without waiting.
inline std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> out;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.insert(out.end(), chunk, chunk + n);
    }
}

inline tracker::TrackingCommandEnum remove_allocation(uint32_t pid, uint64_t address) {
    return tracker::RemoveAllocationCommand{.pid = memory::ProcessUid(pid), .address = address};
}

inline performance::ProcessPerformanceSample sample_of(uint64_t pid) {
    performance::ProcessPerformanceSample sample;
    sample.pid = performance::ProcessUid{pid};
    return sample;
}

// Redirects standard error into a pipe for its lifetime; `text` stops the capture and returns
// what was written.
class CapturedStderr {
  public:
    CapturedStderr() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
        read_end_.reset(fds[0]);
        // Read without waiting: a forked process may still hold the write end.
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fflush(stderr);
        saved_.reset(::dup(STDERR_FILENO));
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~CapturedStderr() { text(); }

    // What was written so far; the capture goes on.
    const std::string& so_far() {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read_end_.get(), chunk, sizeof chunk)) > 0) {
            text_.append(chunk, static_cast<size_t>(n));
        }
        return text_;
    }

    std::string text() {
        if (saved_) {
            ::fflush(stderr);
            ::dup2(saved_.get(), STDERR_FILENO);
            saved_.reset();
            so_far();
        }
        return text_;
    }

  private:
    UniqueFd read_end_;
    UniqueFd saved_;
    std::string text_;
};

// Waits (generously) for a condition that another thread makes true.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Everything written to standard error once a first whole line is there (messages about a
// connection come from another thread, right after what the test can observe).
inline std::string first_line(CapturedStderr& captured) {
    EXPECT_TRUE(eventually([&] { return captured.so_far().find('\n') != std::string::npos; }));
    return captured.text();
}

}  // namespace quorvex::ipc::testing
