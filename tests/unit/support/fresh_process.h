#pragma once

// Scenarios that change a process for good (profiling breaking, the first start-up) run in a
// forked child of their own, as death tests: the child runs the scenario, prints the problems it
// found to standard error and exits with 0 only when there were none.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvex::testing {

// Runs `scenario` in a fresh process; expects no problems and standard error to match
// `stderr_pattern` (the problems are shown when it fails).
inline void expect_no_problems_in_a_fresh_process(std::string (*scenario)(),
                                                  const char* stderr_pattern = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problems = scenario();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), stderr_pattern);
}

}  // namespace quorvex::testing
