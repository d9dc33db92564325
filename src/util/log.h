#pragma once

#include <string_view>

#include <fmt/format.h>

namespace quorvex::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The logger writes one line per record to standard error, with a UTC timestamp in microseconds,
// the level and the target (the module path of the code that logs) in brackets:
//   [2026-12-14T08:38:01.123456Z ERROR memory::api] message
// The level is warning unless the environment variable QUORVEX_LOG says otherwise ("off",
// "error", "warn", "info", "debug", "trace"); it is read once, on the first record.
Level max_level();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// For tests: the level in force from now on.
void set_max_level(Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvex::log
