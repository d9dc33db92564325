#include "python/linecache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/embedded_python.h"

namespace quorvex::python::linecache {
namespace {

namespace fs = std::filesystem;

class LineCacherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quorvex::testing::ensure_python();
        dir_ = fs::temp_directory_path() / fmt::format("quorvex-linecache-{}", getpid());
        fs::create_directories(dir_);
        file_ = (dir_ / "module.py").string();
        std::ofstream out(file_, std::ios::binary);
        out << "first = 1\n"
            << "  second;\tx  \n"
            << "é = 'ünïcode'\n"
            << "last = 4";  // no line end
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string file_;
};

TEST_F(LineCacherTest, ReadsLinesAsTheInterpreterDoes) {
    const LineCacher cacher;
    struct Case {
        std::string filename;
        uint32_t line;
        std::string expected;
    } cases[] = {
        {file_, 1, "first = 1\n"},
        {file_, 2, "  second;\tx  \n"},
        {file_, 3, "é = 'ünïcode'\n"},
        // The interpreter's reader completes a last line that has no line end.
        {file_, 4, "last = 4\n"},
        {file_, 0, ""},
        {file_, 5, ""},
        {file_, 4000000000u, ""},
        {(dir_ / "missing.py").string(), 1, ""},
        {"", 1, ""},
        {std::string("bad\xFF\xFEname.py"), 1, ""},  // not UTF-8: no Python text for it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cacher.get_source_line(c.filename, c.line), c.expected)
            << c.filename << ":" << c.line;
    }
}

TEST_F(LineCacherTest, WorksFromAnyThreadWithoutTheLock) {
    std::string line;
    std::thread other([&] { line = LineCacher().get_source_line(file_, 1); });
    other.join();
    EXPECT_EQ(line, "first = 1\n");
}

// A caller that holds the lock with an exception pending keeps its exception, whether the read
// succeeds or fails.
TEST_F(LineCacherTest, LeavesAPendingExceptionAlone) {
    quorvex::testing::PythonLock lock;
    PyErr_SetString(PyExc_KeyError, "mine");
    EXPECT_EQ(LineCacher().get_source_line(file_, 1), "first = 1\n");
    EXPECT_EQ(LineCacher().get_source_line(std::string("\xFF"), 1), "");
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    PyErr_Clear();
}

// Reading goes through the interpreter's "linecache" module, so its cache and its view of the
// file agree with tracebacks: a line registered there is found even without a file on disk.
TEST_F(LineCacherTest, UsesTheInterpreterModule) {
    ASSERT_TRUE(quorvex::testing::run_python(
        "import linecache\n"
        "linecache.cache['<generated>'] = (11, None, ['a = 1\\n', 'b = 2\\n'], '<generated>')\n"));
    EXPECT_EQ(LineCacher().get_source_line("<generated>", 2), "b = 2\n");
}

}  // namespace
}  // namespace quorvex::python::linecache
