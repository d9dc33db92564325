/*
 * Keeps the process's log level in one atomic, read lazily from QUORVEX_LOG on first use, and
 * formats each record into a single timestamped line on standard error. enabled compares numeric
 * levels, so with the level at Off every record from Error upward is dropped.
 */
#include "util/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>

#include "util/environment.h"
#include "util/fd.h"

namespace quorvex::log {
namespace {

// No Level has this value (Off is 0), so it marks a level not yet read.
constexpr int kUnset = -1;
std::atomic<int> g_level{kUnset};

Level level_from_environment() {
    // A value that is not valid UTF-8 names no level either: both give the default.
    const std::optional<std::string> value = read_environment_variable("QUORVEX_LOG");
    if (!value) return Level::Warn;
    std::string_view v(*value);
    if (v == "off") return Level::Off;
    if (v == "error") return Level::Error;
    if (v == "warn") return Level::Warn;
    if (v == "info") return Level::Info;
    if (v == "debug") return Level::Debug;
    if (v == "trace") return Level::Trace;
    return Level::Warn;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    // Off, or any value outside the enum, gets an empty name.
    return "";
}

}  // namespace

Level max_level() {
    int level = g_level.load(std::memory_order_relaxed);
    // Threads that race here each read the environment and store the same value, so relaxed order
    // is enough.
    if (level == kUnset) {
        level = static_cast<int>(level_from_environment());
        g_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<Level>(level);
}

// Example: with Warn (2) in force, Info (3) is dropped and Error (1) is written.
bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

void set_max_level(Level level) {
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    // gmtime_r counts years from 1900 and months from 0, hence the offsets; tv_usec fills the
    // six-digit fraction.
    std::string line =
        fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}] {}\n", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                    static_cast<long>(now.tv_usec), level_name(level), target, message);
    // One write per record keeps lines from different threads whole; an error is ignored.
    write_all(STDERR_FILENO, line);
}

}  // namespace quorvex::log
