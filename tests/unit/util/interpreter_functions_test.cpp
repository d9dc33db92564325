/*
 * Checks that parse_python_version reads the major and minor numbers from the start of a version
 * string and rejects text that lacks either one. Only 3.9 counts as supported, and a program with
 * no running interpreter reports none.
 */
#include "util/interpreter_functions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quorvex {
namespace {

TEST(ParsePythonVersion, MajorAndMinorOfTheVersionText) {
    struct Case {
        std::string_view text;
        std::optional<PythonVersion> expected;
    };
    // A minor of 99999 is rejected too, as are a missing minor, a missing major and a non-numeric
    // prefix.
    const Case cases[] = {
        {"3.9.18 (main, Oct  1 2024, 10:00:00) [GCC 12.2.0]", PythonVersion{3, 9}},
        {"3.10.13 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", PythonVersion{3, 10}},
        {"3.13.0 (main, Oct  7 2024, 00:00:00) [GCC 12.2.0]", PythonVersion{3, 13}},
        {"3.9.0a1+", PythonVersion{3, 9}},
        {"2.7.18 (default, ...)", PythonVersion{2, 7}},
        {"3.9", PythonVersion{3, 9}},
        {"3.", std::nullopt},
        {"3", std::nullopt},
        {".9.1", std::nullopt},
        {"", std::nullopt},
        {"PyPy 7.3", std::nullopt},
        {"3.99999.1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_python_version(c.text), c.expected) << c.text;
    }
}

TEST(IsSupportedPythonVersion, OnlyThreeNine) {
    EXPECT_TRUE(is_supported_python_version("3.9.18 (main, Oct  1 2024, 10:00:00) [GCC 12.2.0]"));
    EXPECT_TRUE(is_supported_python_version("3.9.0a1+"));
    // The 3.90.0 case shows that the minor number is compared whole, not by its first digit.
    for (const char* other :
         {"3.10.13 (main)", "3.8.18", "3.90.0", "2.9.1", "4.9.0", "PyPy 7.3", ""}) {
        EXPECT_FALSE(is_supported_python_version(other)) << other;
    }
    EXPECT_FALSE(is_supported_python_version(nullptr));
}

// This test program has no interpreter: the library must count that as unsupported, as it does
// in any program that is not Python.
TEST(RunsSupportedInterpreter, NotWithoutAnInterpreter) {
    EXPECT_EQ(running_python_version(), nullptr);
    EXPECT_FALSE(runs_supported_interpreter());
    // Asked twice so that a repeated call must give the same answer.
    EXPECT_FALSE(runs_supported_interpreter());
}

}  // namespace
}  // namespace quorvex
