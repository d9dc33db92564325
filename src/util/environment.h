#pragma once

#include <optional>
#include <string>

namespace quorvex {

// An environment variable's value as text. A variable that is unset, or whose value is not valid
// UTF-8, counts as unset.
std::optional<std::string> read_environment_variable(const char* name);

}  // namespace quorvex
