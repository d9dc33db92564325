#include "report/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

#include "performance/keep_libpython.h"

namespace quorvex::report {
namespace {

using namespace std::chrono;

TEST(Rfc3339, TimesInUtcWithMicroseconds) {
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    const Case cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000+00:00"},
        {sys_days(year(2024) / 10 / 1) + hours(12) + minutes(34) + seconds(56) +
             microseconds(123456) + nanoseconds(999),
         "2024-10-01T12:34:56.123456+00:00"},
        {sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(59),
         "2024-02-29T23:59:59.000000+00:00"},
        // Before the epoch the fraction still counts forward from the whole second.
        {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999+00:00"},
        {sys_days(year(1900) / 1 / 1) + milliseconds(5), "1900-01-01T00:00:00.005000+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_rfc3339(c.time), c.text);
        EXPECT_EQ(format_rfc3339_or_error(c.time), c.text);
    }
}

TEST(Rfc3339, ExtremeClockValuesStillFormat) {
    // The system clock counts nanoseconds in 64 bits: about 1677 to 2262, all of which the form
    // can write.
    EXPECT_EQ(format_rfc3339_or_error(system_clock::time_point::max()),
              "2262-04-11T23:47:16.854775+00:00");
    EXPECT_EQ(format_rfc3339_or_error(system_clock::time_point::min()),
              "1677-09-21T00:12:43.145224+00:00");
}

}  // namespace
}  // namespace quorvex::report
