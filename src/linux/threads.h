#pragma once

// The operating-system side of performance sampling: kernel thread ids, scheduling states, and a
// small reader of the kernel's per-thread status records under /proc.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvex::linux {

// The kernel thread id of a thread (what gettid returns), widened to 64 bits. It keys the thread
// tables and the samples; on the wire it is the bare 64-bit value.
struct ThreadId {
    uint64_t value = 0;
    friend constexpr bool operator==(ThreadId, ThreadId) = default;
    friend constexpr auto operator<=>(ThreadId, ThreadId) = default;
};

// A thread's scheduling state; the enumerator values index every per-status array.
enum class ThreadStatus : uint8_t {
    Running = 0,
    Waiting = 1,
    Uninterruptible = 2,
    Other = 3,
};

inline constexpr size_t THREAD_STATUS_COUNT = 4;
inline constexpr ThreadStatus ALL_THREAD_STATUSES[THREAD_STATUS_COUNT] = {
    ThreadStatus::Running, ThreadStatus::Waiting, ThreadStatus::Uninterruptible,
    ThreadStatus::Other};

constexpr size_t index_of(ThreadStatus status) { return static_cast<size_t>(status); }

// The calling thread's kernel id, by the raw system call (the C library's wrapper is newer than
// some of the systems we run on).
ThreadId gettid() noexcept;

// The state letter of a kernel status record: R running or runnable, S interruptible sleep,
// D uninterruptible sleep; every other letter (I idle, T, t, Z, X, x, K, W, P, ...) is Other.
constexpr ThreadStatus thread_status_from_state(char letter) {
    switch (letter) {
        case 'R':
            return ThreadStatus::Running;
        case 'S':
            return ThreadStatus::Waiting;
        case 'D':
            return ThreadStatus::Uninterruptible;
        default:
            return ThreadStatus::Other;
    }
}

struct TaskRecord {
    ThreadId tid;
    char state = '?';
};

// What the reader knows of one process after its last refresh.
struct ProcessRecord {
    uint64_t pid = 0;
    char state = '?';
    std::vector<TaskRecord> tasks;
};

// Reads processes' and their threads' state letters from "<root>/<pid>/stat" and
// "<root>/<pid>/task/<tid>/stat". Only the processes asked for are read, and only when asked.
// Not thread-safe: one owner at a time (the sampler keeps it under a lock).
class ProcessInformation {
  public:
    explicit ProcessInformation(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}

    // Reads one process afresh. Returns false (and forgets the process) when its status record
    // cannot be read, for example because it has exited. Threads that end while the task
    // directory is being read are left out.
    bool refresh_process(uint64_t pid);

    // The process as of its last refresh, or null when it was not found then.
    const ProcessRecord* process(uint64_t pid) const;

  private:
    std::string root_;
    std::vector<ProcessRecord> processes_;
};

// The state letter of one "stat" record: the field after the command name. The command name is
// in parentheses and may itself contain blanks and ')', so the last ')' ends it. Returns nothing
// for a record that does not have that shape.
std::optional<char> parse_stat_state(std::string_view record);

// The state letter and the start time (the 22nd field, in clock ticks since boot) of one "stat"
// record; nothing for a record without that shape or with fewer fields.
struct StatFields {
    char state = '?';
    uint64_t start_time = 0;
};
std::optional<StatFields> parse_stat_fields(std::string_view record);

// Every thread of the process with its status, then the process's own id with the process's
// state (replacing the main thread's entry read from the task list).
std::unordered_map<ThreadId, ThreadStatus> get_thread_statuses(const ProcessRecord& process);

}  // namespace quorvex::linux

template <>
struct std::hash<quorvex::linux::ThreadId> {
    size_t operator()(quorvex::linux::ThreadId id) const noexcept {
        return std::hash<uint64_t>{}(id.value);
    }
};
