#include "util/environment.h"

#include <cstdlib>

#include "util/utf8.h"

namespace quorvex {

std::optional<std::string> read_environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace quorvex
