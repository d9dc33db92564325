/*
 * Tests read_small_file, which reads a file by path relative to a directory descriptor under a
 * byte bound, with or without following symbolic links, and reports an outcome, an errno value,
 * the text and the file's stat. The fixture builds a scratch directory per test with a 12-byte
 * file, a link to it, a FIFO and a subdirectory, and removes it afterwards. The cases cover the
 * bound, link handling, missing paths, non-regular files, reading relative to an open directory
 * and a /proc file whose stat size is 0.
 */
#include "util/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvex {
namespace {

namespace fs = std::filesystem;

class SmallFileTest : public ::testing::Test {
  protected:
    SmallFileTest() {
        directory = fs::path(::testing::TempDir()) / "quorvex-small-file";
        // Leftovers from an earlier run are removed first, so creating the link and FIFO does not
        // fail on existing names.
        fs::remove_all(directory);
        fs::create_directories(directory);
        std::ofstream(directory / "small") << "twelve bytes";
        fs::create_symlink(directory / "small", directory / "link");
        ::mkfifo((directory / "fifo").c_str(), 0600);
        fs::create_directory(directory / "directory");
    }
    ~SmallFileTest() override { fs::remove_all(directory); }

    fs::path directory;
};

// "twelve bytes" is 12 bytes, so a bound of 12 reads it and 11 is too large: the bound is
// inclusive.
TEST_F(SmallFileTest, TakesOnlyARegularFileWithinTheBound) {
    using Outcome = SmallFile::Outcome;
    struct Case {
        std::string path;
        size_t largest;
        bool follow_links;
        Outcome outcome;
        int error;
        std::string text;
    };
    const std::string d = directory.native() + "/";
    const Case cases[] = {
        {d + "small", 12, false, Outcome::Read, 0, "twelve bytes"},
        {d + "small", 11, false, Outcome::TooLarge, 0, ""},
        {d + "link", 12, true, Outcome::Read, 0, "twelve bytes"},
        {d + "link", 12, false, Outcome::Unreadable, ELOOP, ""},
        {d + "missing", 12, true, Outcome::Unreadable, ENOENT, ""},
        // Neither blocks: a FIFO without a writer, a device without an end.
        {d + "fifo", 12, true, Outcome::NotRegular, 0, ""},
        {"/dev/zero", 12, true, Outcome::NotRegular, 0, ""},
        {d + "directory", 12, true, Outcome::NotRegular, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const SmallFile file = read_small_file(AT_FDCWD, c.path.c_str(), c.largest, c.follow_links);
        EXPECT_EQ(file.outcome, c.outcome);
        EXPECT_EQ(file.error, c.error);
        EXPECT_EQ(file.text, c.text);
    }
}

TEST_F(SmallFileTest, IsReadRelativeToAnOpenDirectory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name resolves against fd, not the current directory.
    const SmallFile file = read_small_file(fd, "small", 64, false);
    ::close(fd);
    EXPECT_EQ(file.outcome, SmallFile::Outcome::Read);
    EXPECT_EQ(file.text, "twelve bytes");
    EXPECT_TRUE(S_ISREG(file.status.st_mode));
    EXPECT_EQ(file.status.st_size, 12);
}

// The size is looked at before reading, but what counts is what is read: a file that is longer
// than it said (a /proc file says 0) is refused once the bound is passed.
TEST_F(SmallFileTest, AFileLongerThanItsSizeSaysIsStillBounded) {
    const SmallFile within = read_small_file(AT_FDCWD, "/proc/self/status", 1 << 20, true);
    ASSERT_EQ(within.outcome, SmallFile::Outcome::Read);
    EXPECT_EQ(within.status.st_size, 0);
    EXPECT_NE(within.text.find("Pid:"), std::string::npos);
    // With a 16-byte bound the same file is TooLarge and no partial text is returned.
    const SmallFile beyond = read_small_file(AT_FDCWD, "/proc/self/status", 16, true);
    EXPECT_EQ(beyond.outcome, SmallFile::Outcome::TooLarge);
    EXPECT_EQ(beyond.text, "");
}

}  // namespace
}  // namespace quorvex
