#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvex::report {

// The time in UTC in RFC 3339 form with microseconds ("2024-10-01T12:34:56.123456+00:00"), or
// nothing when its year lies outside 0000..9999, which the form cannot write.
std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point time);

// As format_rfc3339, with "error-getting-time" in place of a time that cannot be written.
std::string format_rfc3339_or_error(std::chrono::system_clock::time_point time);

}  // namespace quorvex::report
