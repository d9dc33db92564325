#include "util/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorvex {
namespace {

constexpr const char* kName = "QUORVEX_ENVIRONMENT_TEST_VARIABLE";

TEST(ReadEnvironmentVariable, UnsetAndInvalidUtf8CountAsUnset) {
    ::unsetenv(kName);
    EXPECT_EQ(read_environment_variable(kName), std::nullopt);

    ::setenv(kName, "", 1);
    EXPECT_EQ(read_environment_variable(kName), "");

    ::setenv(kName, "caf\xC3\xA9", 1);
    EXPECT_EQ(read_environment_variable(kName), "caf\xC3\xA9");

    ::setenv(kName, "caf\xE9", 1);
    EXPECT_EQ(read_environment_variable(kName), std::nullopt);
    ::unsetenv(kName);
}

}  // namespace
}  // namespace quorvex
