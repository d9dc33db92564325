/*
 * Gathers the system facts the report page shows: the command line, OS and kernel text, host name
 * and the number of logical CPUs. Each fact comes from Linux files or system calls, and a fact
 * that cannot be read comes back as nothing or empty text, which os_text and the report writer
 * turn into "?". The CPU count is the scheduler affinity mask capped by the cgroup v2 quotas of
 * the process's cgroup and its ancestors. A command line given through set_command_line takes
 * precedence over /proc/self/cmdline.
 */
#include "report/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

namespace quorvex::report {

namespace {

// Reads the whole file as bytes and gives nothing only when it cannot be opened or a read fails,
// so an empty file yields an empty string.
std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// An os-release value: shell-style, either bare or in single or double quotes; inside double
// quotes a backslash escapes the next character.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            // For the quoted text a\"b the backslash is skipped and the quote copied, giving a"b;
            // a backslash as the last character is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Partial parses are refused: "12x", "" and "max" all give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

uint64_t affinity_cpus() {
    // Masks for machines with more CPUs than cpu_set_t holds are allocated to size.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = ::sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        // EINVAL means the mask is smaller than the kernel's, so the loop doubles it, from
        // CPU_SETSIZE up to 2^20 CPUs; any other error ends the search.
        const bool too_small = result != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (result == 0) return static_cast<uint64_t>(count);
        if (!too_small) break;
    }
    // This can be 0, which logical_cpus replaces with the cgroup limit or 1.
    return std::thread::hardware_concurrency();
}

// The smallest CPU limit of the process's cgroup v2 and its ancestors.
std::optional<uint64_t> cgroup_cpus() {
    const std::optional<std::string> membership = read_file("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    std::string path;
    std::istringstream lines(*membership);
    for (std::string line; std::getline(lines, line);) {
        // The unified hierarchy's line is "0::<path>".
        if (line.starts_with("0::")) path = line.substr(3);
    }
    // Only an absolute path without "/.." is walked, so each built file path sits under
    // /sys/fs/cgroup.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) {
        return std::nullopt;
    }
    std::optional<uint64_t> limit;
    for (;;) {
        const std::string file =
            "/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max";
        if (const std::optional<std::string> text = read_file(file.c_str())) {
            if (const std::optional<uint64_t> cpus = cgroup_cpu_limit(*text)) {
                limit = limit ? std::min(*limit, *cpus) : *cpus;
            }
        }
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        // For "/a/b" the loop reads /sys/fs/cgroup/a/b/cpu.max, then /a, then
        // /sys/fs/cgroup/cpu.max; unreadable or unlimited files add no limit.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit;
}

// Never destroyed: the state thread may read it until the process ends.
std::atomic<const std::string*> GIVEN_COMMAND_LINE{nullptr};

}  // namespace

void set_command_line(std::string command_line) {
    // The string is never freed, so a pointer loaded before a later call stays valid; the release
    // store pairs with the acquire load in process_command_line.
    GIVEN_COMMAND_LINE.store(new std::string(std::move(command_line)), std::memory_order_release);
}

std::string process_command_line() {
    if (const std::string* given = GIVEN_COMMAND_LINE.load(std::memory_order_acquire)) {
        return *given;
    }
    const std::optional<std::string> raw = read_file("/proc/self/cmdline");
    if (!raw) return {};
    // Arguments are NUL-terminated, the last one included.
    std::string text = *raw;
    // For "prog\0-m\0x\0" the final NUL is dropped and the others become spaces, giving "prog -m
    // x".
    if (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::optional<std::string> os_release_pretty_name(std::string_view os_release) {
    std::optional<std::string> name;
    while (!os_release.empty()) {
        const size_t end = os_release.find('\n');
        std::string_view line = trim(os_release.substr(0, end));
        os_release =
            end == std::string_view::npos ? std::string_view() : os_release.substr(end + 1);
        constexpr std::string_view key = "PRETTY_NAME=";
        if (!line.starts_with(key)) continue;
        // PRETTY_NAME="Example OS 1" gives Example OS 1; an empty value clears any earlier name.
        std::string value = unquote(trim(line.substr(key.size())));
        // The last assignment counts, as it would in a shell.
        name = value.empty() ? std::nullopt : std::optional(std::move(value));
    }
    return name;
}

std::optional<std::string> long_os_version() {
    // Only the first readable file is used; if it has no PRETTY_NAME, the second is not tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (const std::optional<std::string> text = read_file(path)) {
            return os_release_pretty_name(*text);
        }
    }
    return std::nullopt;
}

std::optional<std::string> kernel_version() {
    struct utsname names {};
    if (::uname(&names) != 0 || names.release[0] == '\0') return std::nullopt;
    return std::string(names.release);
}

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps a final NUL even when a long name is cut without
    // one.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::string os_text(const std::optional<std::string>& long_os,
                    const std::optional<std::string>& kernel) {
    return (long_os ? *long_os : std::string("?")) + " (" + (kernel ? *kernel : std::string("?")) +
           ")";
}

std::optional<uint64_t> cgroup_cpu_limit(std::string_view cpu_max) {
    cpu_max = trim(cpu_max);
    const size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> quota = parse_u64(cpu_max.substr(0, space));
    const std::optional<uint64_t> period = parse_u64(trim(cpu_max.substr(space + 1)));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    // Rounds quota/period up: "150000 100000" gives 1 remainder 50000, so 2 CPUs; "max 100000"
    // fails to parse and a zero quota or period is refused, both meaning no limit.
    return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

uint64_t logical_cpus() {
    uint64_t cpus = affinity_cpus();
    if (const std::optional<uint64_t> limit = cgroup_cpus()) {
        // With 8 affinity CPUs and a limit of 2 the result is 2; an affinity count of 0 takes the
        // limit outright, and the final max keeps the answer at least 1.
        cpus = cpus == 0 ? *limit : std::min(cpus, *limit);
    }
    return std::max<uint64_t>(cpus, 1);
}

}  // namespace quorvex::report
