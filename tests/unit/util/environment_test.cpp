#include "util/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Sets the temporary-directory variables for the test's life and puts them back afterwards.
class TemporaryDirectoryVariables : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) {
                ::setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(kNames[i]);
            }
        }
    }

    static constexpr const char* kNames[] = {"TMPDIR", "TEMP", "TMP"};
    std::vector<std::optional<std::string>> saved_;
};

// The candidates, in the order Python's tempfile tries them: the three variables (a relative
// value taken from the working directory, an empty one skipped), then the usual directories and
// the working directory.
TEST_F(TemporaryDirectoryVariables, CandidatesComeInTempfilesOrder) {
    namespace fs = std::filesystem;
    const fs::path here = fs::current_path();
    ::setenv("TMPDIR", "relative/tmp", 1);
    ::setenv("TEMP", "", 1);
    ::setenv("TMP", "/somewhere/tmp", 1);
    EXPECT_EQ(temporary_directory_candidates(),
              (std::vector<fs::path>{here / "relative/tmp", "/somewhere/tmp", "/tmp", "/var/tmp",
                                     "/usr/tmp", here}));
}

// The first candidate that takes what is made is used; when none does, the error says why for
// each, TMPDIR named first.
TEST_F(TemporaryDirectoryVariables, TheFirstCandidateThatTakesItIsUsedOrTheErrorNamesTmpdir) {
    namespace fs = std::filesystem;
    ::setenv("TMPDIR", "/missing/tmp", 1);
    std::vector<fs::path> tried;
    Result<fs::path> used = create_in_temporary_directory([&](const fs::path& directory) {
        tried.push_back(directory);
        return directory == "/var/tmp" ? 0 : ENOENT;
    });
    ASSERT_TRUE(used) << used.error().chain();
    EXPECT_EQ(*used, "/var/tmp");
    EXPECT_EQ(tried, (std::vector<fs::path>{"/missing/tmp", "/tmp", "/var/tmp"}));

    const std::string here = fs::current_path().native();
    used = create_in_temporary_directory([](const fs::path&) { return EACCES; });
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().outermost(),
              "No temporary directory can be used (TMPDIR /missing/tmp: Permission denied; /tmp: "
              "Permission denied; /var/tmp: Permission denied; /usr/tmp: Permission denied; " +
                  here + ": Permission denied)");

    ::unsetenv("TMPDIR");
    used = create_in_temporary_directory([](const fs::path&) { return EROFS; });
    ASSERT_FALSE(used);
    EXPECT_TRUE(used.error().outermost().starts_with(
        "No temporary directory can be used (TMPDIR is not set; /tmp: Read-only file system; "))
        << used.error().outermost();
}

}  // namespace
}  // namespace quorvex
