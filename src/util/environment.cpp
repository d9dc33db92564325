/*
 * Answers two questions about the process environment: an environment variable's value as valid
 * UTF-8 text, and where temporary files may go. temporary_directory_candidates builds the ordered
 * list from the variables, the fixed system directories and the working directory.
 * create_in_temporary_directory walks that list, calling the caller's function on each directory,
 * and gathers one reason per failed directory into the error it returns.
 */
#include "util/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

namespace quorvex {

namespace {

// The working directory, or "." when it cannot be had (it was removed, say).
std::filesystem::path working_directory() {
    std::error_code code;
    std::filesystem::path directory = std::filesystem::current_path(code);
    // A failed current_path returns an empty path, so the error code decides, not the path.
    return code ? std::filesystem::path(".") : directory;
}

}  // namespace

std::optional<std::string> read_environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::vector<std::filesystem::path> temporary_directory_candidates() {
    std::vector<std::filesystem::path> candidates;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        // An empty value is skipped like an unset one and adds no candidate.
        if (value == nullptr || *value == '\0') continue;
        std::filesystem::path directory(value);
        if (directory.is_relative()) directory = working_directory() / directory;
        candidates.push_back(directory.lexically_normal());
    }
    for (const char* directory : {"/tmp", "/var/tmp", "/usr/tmp"})
        candidates.emplace_back(directory);
    candidates.push_back(working_directory());
    return candidates;
}

Result<std::filesystem::path> create_in_temporary_directory(
    const std::function<int(const std::filesystem::path&)>& create) {
    std::string why;
    const char* tmpdir = std::getenv("TMPDIR");
    // This reason opens the message only when TMPDIR gave no candidate, so the reader learns why
    // the list did not start with it.
    if (tmpdir == nullptr || *tmpdir == '\0') why = "TMPDIR is not set";
    bool first = true;
    for (const std::filesystem::path& directory : temporary_directory_candidates()) {
        const int code = create(directory);
        if (code == 0) return directory;
        if (!why.empty()) why += "; ";
        // The first candidate is TMPDIR's when it is set.
        why +=
            fmt::format("{}{}: {}", first && tmpdir != nullptr && *tmpdir != '\0' ? "TMPDIR " : "",
                        shown_path(directory), errno_text(code));
        first = false;
    }
    return make_error("No temporary directory can be used ({})", why);
}

}  // namespace quorvex
