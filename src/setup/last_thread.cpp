#include "setup/last_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "allocator/thread_state.h"
#include "ipc/child.h"
#include "linux/threads.h"
#include "tracker/state_thread.h"
#include "util/fd.h"
#include "util/own_thread_signals.h"
#include "util/same_processor.h"

namespace quorvex::setup {

namespace {

// How often the watcher looks at the process's threads.
constexpr std::chrono::milliseconds POLL_INTERVAL{100};

// What /proc tells of one thread.
struct ThreadStatus {
    enum Kind { Live, Ended, Unknown } kind = Unknown;
    // In clock ticks since boot, for a live thread.
    uint64_t start_time = 0;
};

// A thread has ended when it is gone or is a zombie (an ended main thread stays listed until the
// process ends). Unknown when its status cannot be read or understood.
ThreadStatus thread_status(pid_t tid) {
    char path[64];
    const int length = std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return {errno == ENOENT || errno == ESRCH ? ThreadStatus::Ended : ThreadStatus::Unknown};
    }
    char buffer[1024];
    ssize_t size;
    do {
        size = ::read(fd.get(), buffer, sizeof buffer - 1);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && errno == ESRCH) return {ThreadStatus::Ended};
    if (size <= 0) return {};
    const std::optional<linux::StatFields> fields =
        linux::parse_stat_fields(std::string_view(buffer, static_cast<size_t>(size)));
    if (!fields) return {};
    if (fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') {
        return {ThreadStatus::Ended};
    }
    return {ThreadStatus::Live, fields->start_time};
}

}  // namespace

std::optional<std::vector<ThreadIdentity>> live_threads() {
    DIR* directory = ::opendir("/proc/self/task");
    if (directory == nullptr) return std::nullopt;
    std::vector<ThreadIdentity> threads;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            const bool failed = errno != 0;
            ::closedir(directory);
            if (failed) return std::nullopt;
            return threads;
        }
        const std::string_view name(entry->d_name);
        pid_t tid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc()) {
            continue;
        }
        const ThreadStatus status = thread_status(tid);
        if (status.kind == ThreadStatus::Unknown) {
            // A thread that cannot be told apart might be the program's.
            ::closedir(directory);
            return std::nullopt;
        }
        if (status.kind == ThreadStatus::Live) threads.push_back({tid, status.start_time});
    }
}

namespace {

[[noreturn]] void end_process() {
    // What the child's exit hook does when the interpreter finalises: the handle stops and the
    // channel thread gets about a second to deliver what is queued, then is made to stop. Also
    // with profiling broken, when the hook would skip it: the thread may still be at work, and
    // exit() must not run the process's exit handlers under it.
    tracker::UPDATE_STATE->shutdown();
    std::exit(0);
}

// Whether a thread of the program is still there: a live thread that is neither this watcher nor
// one of the channel's threads. Unknown (nothing) when the threads cannot be listed.
std::optional<bool> program_thread_left(pid_t watcher) {
    std::optional<std::vector<ThreadIdentity>> threads = live_threads();
    if (!threads) return std::nullopt;
    pid_t own[4];
    const size_t own_count = ipc::channel_thread_ids(own, std::size(own));
    return std::ranges::any_of(*threads, [&](const ThreadIdentity& thread) {
        return thread.tid != watcher &&
               std::find(own, own + own_count, thread.tid) == own + own_count;
    });
}

void watch(const std::optional<cpu_set_t>& affinity) {
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (bool first = true;; first = false) {
        std::this_thread::sleep_for(POLL_INTERVAL);
        // Started on the processor of the thread that forked; from its first look on it may run
        // anywhere.
        if (first) let_go_of_processor(affinity);
        // When the list cannot be read, the process is left alone.
        if (program_thread_left(self) == false) end_process();
    }
}

}  // namespace

void watch_for_last_program_thread() {
    const allocator::NoTracking no_tracking = allocator::prevent_tracking();
    const StartOnThisProcessor pin;
    start_own_threads([&pin] { std::thread(watch, pin.original()).detach(); });
}

namespace {
// Plain values of the child's threads that run the interpreter (the lock is held).
enum class Watcher : uint8_t { NotAsked, Asked, Started };
constinit Watcher WATCHER = Watcher::NotAsked;
}  // namespace

void ask_for_last_thread_watcher(bool asked) {
    WATCHER = asked ? Watcher::Asked : Watcher::NotAsked;
}

void start_last_thread_watcher_if_asked() {
    if (WATCHER != Watcher::Asked) return;
    WATCHER = Watcher::Started;
    watch_for_last_program_thread();
}

}  // namespace quorvex::setup
