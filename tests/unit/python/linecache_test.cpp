#include "python/linecache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

// Taking the interpreter lock can wait a whole switch interval for every busy Python thread, so
// one cacher asks the interpreter for a file's lines once, however many of them it reads. The
// count is of calls into the module's `getlines` (which `getline` also goes through), each made
// under one hold of the lock.
TEST_F(LineCacherTest, ReadsEachFileOnceUnderTheLock) {
    const std::string other = (dir_ / "other.py").string();
    {
        std::ofstream out(other, std::ios::binary);
        for (int i = 1; i <= 50; ++i) out << "line_" << i << " = " << i << "\n";
    }
    const std::string missing = (dir_ / "missing.py").string();
    ASSERT_TRUE(quorvex::testing::run_python(
        "import linecache\n"
        "_quorvex_getlines = linecache.getlines\n"
        "_quorvex_reads = []\n"
        "def _quorvex_counting_getlines(filename, module_globals=None):\n"
        "    _quorvex_reads.append(filename)\n"
        "    return _quorvex_getlines(filename, module_globals)\n"
        "linecache.getlines = _quorvex_counting_getlines\n"));

    const LineCacher cacher;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 1; i <= 50; ++i) {
            EXPECT_EQ(cacher.get_source_line(other, i), fmt::format("line_{} = {}\n", i, i));
        }
        EXPECT_EQ(cacher.get_source_line(other, 51), "");
        EXPECT_EQ(cacher.get_source_line(file_, 2), "  second;\tx  \n");
        EXPECT_EQ(cacher.get_source_line(file_, 4), "last = 4\n");
        EXPECT_EQ(cacher.get_source_line(missing, 1), "");
        EXPECT_EQ(cacher.get_source_line(missing, 7), "");
    }
    // One read of each of the three files, the missing one included.
    EXPECT_EQ(quorvex::testing::eval_long("len(_quorvex_reads)"), 3);
    EXPECT_EQ(quorvex::testing::eval_long("len(set(_quorvex_reads))"), 3);

    // A second cacher (as a later report would) asks again.
    EXPECT_EQ(LineCacher().get_source_line(other, 7), "line_7 = 7\n");
    EXPECT_EQ(quorvex::testing::eval_long("len(_quorvex_reads)"), 4);

    ASSERT_TRUE(quorvex::testing::run_python(
        "linecache.getlines = _quorvex_getlines\n"
        "del _quorvex_getlines, _quorvex_reads, _quorvex_counting_getlines\n"));
}

// A program that never loaded the interpreter's module: the file is read here, as the module
// would read it (compared line by line with what the module gives once it is loaded: encoding
// cookies, byte-order marks, line ends, undecodable files), and nothing is imported.
TEST_F(LineCacherTest, WithoutTheModuleLoadedReadsTheFileAsTheModuleWould) {
    const std::pair<const char*, std::string> files[] = {
        {"cookie.py", "# -*- coding: latin-1 -*-\nname = '\xE9'\r\nlast = 1\rend"},
        {"second_line.py",
         "#!/usr/bin/env python3\n# vim: set fileencoding=cp1252 :\nx = '\x80'\n"},
        {"cookie_after_code.py", "x = 1\n# coding: latin-1\ny = '\xC3\xA9'\n"},
        {"marked.py", "\xEF\xBB\xBF# coding: utf-8\nfirst = '\xC3\xA9'\n"},
        {"marked_latin.py", "\xEF\xBB\xBF# coding: latin-1\nx = 1\n"},
        {"not_utf8.py", "x = '\xE9'\n"},
        {"empty.py", ""},
    };
    const auto all_lines = [](const std::string& path) {
        const LineCacher cacher;
        std::vector<std::string> lines;
        for (uint32_t n = 1; n < 10; ++n) lines.push_back(cacher.get_source_line(path, n));
        return lines;
    };
    std::vector<std::vector<std::string>> read_here;
    ASSERT_TRUE(quorvex::testing::run_python(
        "import sys\n_quorvex_linecache = sys.modules.pop('linecache', None)\n"));
    for (const auto& [name, bytes] : files) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        read_here.push_back(all_lines(path));
    }
    EXPECT_EQ(quorvex::testing::eval_long("'linecache' in sys.modules"), 0);
    ASSERT_TRUE(quorvex::testing::run_python(
        "import linecache\n"
        "if _quorvex_linecache is not None: sys.modules['linecache'] = _quorvex_linecache\n"
        "del _quorvex_linecache\n"));
    for (size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(read_here[i], all_lines((dir_ / files[i].first).string())) << files[i].first;
    }
    EXPECT_EQ(read_here[0][1], "name = '\xC3\xA9'\n");
}

// Threads that share one cacher each get the lines they ask for.
TEST_F(LineCacherTest, ServesSeveralThreadsAtOnce) {
    const LineCacher cacher;
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t line = 1; line <= 4; ++line) {
                seen[t] += cacher.get_source_line(file_, line);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& text : seen) {
        EXPECT_EQ(text, "first = 1\n  second;\tx  \né = 'ünïcode'\nlast = 4\n");
    }
}

}  // namespace
}  // namespace quorvex::python::linecache
