#include "report/rfc3339.h"

#include <fmt/format.h>

namespace quorvex::report {

std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Whole days and the time of day, both counted from the epoch with floor division, so that
    // times before 1970 come out right too.
    const auto micros = floor<microseconds>(time);
    const sys_days day = floor<days>(micros);
    const year_month_day date(day);
    if (!date.ok() || date.year() < year(0) || date.year() > year(9999)) return std::nullopt;
    const hh_mm_ss<microseconds> clock(micros - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00",
                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string format_rfc3339_or_error(std::chrono::system_clock::time_point time) {
    std::optional<std::string> text = format_rfc3339(time);
    return text ? std::move(*text) : std::string("error-getting-time");
}

}  // namespace quorvex::report
