/*
 * Captures standard error around a set of log calls, one per level. Each record must be a single
 * line: a bracketed UTC timestamp with microseconds, the level name and the target, then the
 * message unchanged.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// Everything written to standard error while `body` runs.
std::string captured_stderr(const std::function<void()>& body) {
    FILE* file = ::tmpfile();
    EXPECT_NE(file, nullptr);
    // The original standard error is kept in a duplicate so it can be restored once the body has
    // written into the temporary file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    ::rewind(file);
    // The writes left the position at the file's end, so reading only starts after the rewind
    // above.
    char buffer[4096];
    for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    ::fclose(file);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Any text after the last newline would mean a record without its line end.
    EXPECT_EQ(start, text.size()) << "the last record ends its line";
    return lines;
}

TEST(Log, EveryRecordIsOneBracketedLine) {
    struct Case {
        log::Level level;
        const char* name;
        const char* target;
        std::string message;
    };
    const std::vector<Case> cases = {
        {log::Level::Error, "ERROR", "vrk_client", "Failed to write report to disk: no space"},
        {log::Level::Warn, "WARN", "flamegraph::render", "Ignored 3 lines with invalid format"},
        {log::Level::Info, "INFO", "quorvex::jobs", "a message with ] and [ in it"},
        {log::Level::Debug, "DEBUG", "memory::api", ""},
        {log::Level::Trace, "TRACE", "quorvex::fork", "trace"},
    };
    // Trace lets every level through; the level is set to Warn afterwards.
    log::set_max_level(log::Level::Trace);
    const std::string text = captured_stderr([&] {
        log::error(cases[0].target, "{}", cases[0].message);
        log::warn(cases[1].target, "Ignored {} lines with invalid format", 3);
        log::info(cases[2].target, "{}", cases[2].message);
        log::debug(cases[3].target, "{}", cases[3].message);
        log::write(cases[4].level, cases[4].target, cases[4].message);
    });
    log::set_max_level(log::Level::Warn);

    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), cases.size()) << text;
    // [<UTC timestamp with microseconds> <LEVEL> <target>] <message>
    const std::regex format(
        R"(\[(\d{4})-(0[1-9]|1[0-2])-([0-2]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{6}Z )"
        R"(([A-Z]+) ([^ \]]+)\] (.*))");
    // Groups 1 to 4 are date and time parts, and 5 is the level. Group 6 is the target, which
    // holds no space or ']'. Group 7 is the message, which may contain brackets and may be empty.
    for (size_t i = 0; i < cases.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, format)) << lines[i];
        EXPECT_EQ(match[5], cases[i].name) << lines[i];
        EXPECT_EQ(match[6], cases[i].target) << lines[i];
        EXPECT_EQ(match[7], cases[i].message) << lines[i];
    }
}

}  // namespace
}  // namespace quorvex
