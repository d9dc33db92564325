/*
 * Reads state letters from kernel status records under a proc root. refresh_process opens
 * "<root>/<pid>", reads the process's own stat, then lists its task directory and reads each
 * thread's stat relative to it, replacing any earlier record for that pid. The parsers find the
 * state after the last ')' and, for parse_stat_fields, go on to the 22nd field.
 * get_thread_statuses maps a stored record's threads to statuses, so a pid must be refreshed
 * first.
 */
#include "linux/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/fd.h"

namespace quorvex::linux {

namespace {

// A stat record is one short line: the command name is at most 64 bytes (16 in practice) and
// the rest are numbers, so 1 KiB holds everything up to the state letter.
constexpr size_t STAT_BUFFER = 1024;

// Reads the start of the "stat" file at `path` (relative to `dir_fd`) and returns its state.
std::optional<char> read_state(int dir_fd, const char* path) {
    // Returns nothing if the file cannot be opened or a read fails other than by interruption.
    // Reading stops at end of file or a full buffer, so a longer record is cut to 1 KiB.
    UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char buffer[STAT_BUFFER];
    size_t length = 0;
    while (length < sizeof buffer) {
        ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    return parse_stat_state(std::string_view(buffer, length));
}

// Accepts only a non-empty run of ASCII digits, which skips the "." and ".." entries. The bound
// rejects a value before multiplying by ten and adding a digit could pass UINT64_MAX.
bool parse_decimal(const char* text, uint64_t& out) {
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    out = value;
    return true;
}

}  // namespace

ThreadId gettid() noexcept {
    // SYS_gettid is 186 on x86-64.
    return ThreadId{static_cast<uint64_t>(::syscall(SYS_gettid))};
}

std::optional<char> parse_stat_state(std::string_view record) {
    size_t close = record.rfind(')');
    // A record with no ')', or with no '(' before the last ')', is rejected. Example: in "12 (a)
    // b) S 1" the name ends at the ')' before " S", giving 'S'.
    if (close == std::string_view::npos || record.find('(') > close) return std::nullopt;
    // ") S ..." : a blank, then the letter.
    if (close + 2 >= record.size() || record[close + 1] != ' ') return std::nullopt;
    char state = record[close + 2];
    if (state == ' ' || state == '\n' || state == '\0') return std::nullopt;
    return state;
}

std::optional<StatFields> parse_stat_fields(std::string_view record) {
    const std::optional<char> state = parse_stat_state(record);
    if (!state) return std::nullopt;
    // The fields after the name: the state, then 18 more up to the start time.
    std::string_view rest = record.substr(record.rfind(')') + 1);
    std::string_view field;
    // Takes twenty blank-separated fields after the name. Index 0 is the state (field 3) and index
    // 19 is field 22, so `field` ends up holding the start time; a newline also ends a field.
    for (int index = 0; index < 20; ++index) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        field = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    uint64_t start_time = 0;
    // The whole field must be a decimal number that fits in 64 bits.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start_time);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return StatFields{.state = *state, .start_time = start_time};
}

bool ProcessInformation::refresh_process(uint64_t pid) {
    // The old record is erased first, so every early return leaves the pid unknown and a success
    // stores exactly one record for it.
    std::erase_if(processes_, [pid](const ProcessRecord& p) { return p.pid == pid; });

    std::string dir = fmt::format("{}/{}", root_, pid);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return false;
    std::optional<char> state = read_state(dir_fd.get(), "stat");
    if (!state) return false;

    ProcessRecord record;
    record.pid = pid;
    record.state = *state;

    // fdopendir takes the descriptor over; closedir closes it.
    int task_fd = ::openat(dir_fd.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (task_fd >= 0) {
        DIR* tasks = ::fdopendir(task_fd);
        if (tasks == nullptr) {
            ::close(task_fd);
        } else {
            // format_to_n writes at most 63 bytes and the terminator goes after them, so a
            // 20-digit id plus "/stat" fits.
            char path[64];
            while (dirent* entry = ::readdir(tasks)) {
                uint64_t tid = 0;
                if (!parse_decimal(entry->d_name, tid)) continue;
                auto end = fmt::format_to_n(path, sizeof path - 1, "{}/stat", tid).out;
                *end = '\0';
                if (std::optional<char> task_state = read_state(::dirfd(tasks), path)) {
                    record.tasks.push_back(TaskRecord{ThreadId{tid}, *task_state});
                }
            }
            ::closedir(tasks);
        }
    }
    processes_.push_back(std::move(record));
    return true;
}

// The returned pointer is into the record list, which the next refresh_process changes.
const ProcessRecord* ProcessInformation::process(uint64_t pid) const {
    for (const ProcessRecord& p : processes_) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

std::unordered_map<ThreadId, ThreadStatus> get_thread_statuses(const ProcessRecord& process) {
    std::unordered_map<ThreadId, ThreadStatus> statuses;
    // The extra slot is for the process's own id, which is written last so it overwrites the main
    // thread's entry.
    statuses.reserve(process.tasks.size() + 1);
    for (const TaskRecord& task : process.tasks) {
        statuses[task.tid] = thread_status_from_state(task.state);
    }
    statuses[ThreadId{process.pid}] = thread_status_from_state(process.state);
    return statuses;
}

}  // namespace quorvex::linux
