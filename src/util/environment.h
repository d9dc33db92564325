#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvex {

// An environment variable's value as text. A variable that is unset, or whose value is not valid
// UTF-8, counts as unset.
std::optional<std::string> read_environment_variable(const char* name);

// Where a temporary directory or file may go, in the order in which Python's `tempfile` looks:
// the directories that TMPDIR, TEMP and TMP name (when set and not empty; a relative one is taken
// from the working directory), then /tmp, /var/tmp, /usr/tmp and the working directory. Values
// are taken as the bytes they are.
std::vector<std::filesystem::path> temporary_directory_candidates();

// Makes something in the first of the temporary directory candidates that takes it, as
// `tempfile` falls back from one to the next: `create` is called with each in turn until it
// answers 0 (success) instead of an errno. Returns the directory that took it, or, when none did,
// an error that says why each could not be used, TMPDIR first.
Result<std::filesystem::path> create_in_temporary_directory(
    const std::function<int(const std::filesystem::path&)>& create);

}  // namespace quorvex
