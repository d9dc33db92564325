#include "local_report/report_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace quorvex::local_report {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReportJson =
    R"({"id":"job","start_time_secs_since_epoch":1.0,"duration_ms":2.0,"peak_memory_kb":3.0,)"
    R"("report_json_file_format_version":1})";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Every entry under `directory` (relative path to contents; "<dir>" for a directory, "-> T" for a
// link to T, "<other>" for anything else), as lstat sees it.
std::map<std::string, std::string> tree(const fs::path& directory) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::end(it); ++it) {
        const std::string name = fs::relative(it->path(), directory);
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[name] = "<dir>";
        } else if (it->is_regular_file()) {
            found[name] = read_file(it->path());
        } else {
            found[name] = "<other>";
        }
    }
    return found;
}

// The tree without the report's own list (whose content is inodes and times).
std::map<std::string, std::string> without_list(std::map<std::string, std::string> entries) {
    entries.erase(std::string(kReportListName));
    return entries;
}

// A report as the report writer makes one: every file a report always has, `threads` timelines
// and a native-thread chart, each holding `text`.
std::function<Status(const fs::path&)> report_of(int threads, std::string text) {
    return [threads, text](const fs::path& stage) -> Status {
        fs::create_directories(stage / "performance");
        for (const std::string_view name : kReportFiles) {
            write_file(stage / name, name == "report.json" ? std::string(kReportJson) : text);
        }
        for (int thread = 1; thread <= threads; ++thread) {
            write_file(stage / "performance" / ("thread-" + std::to_string(thread) + ".svg"), text);
        }
        write_file(stage / "performance" / "nativethreads-3.json", "{}");
        return {};
    };
}

// What report_of writes, as tree() shows it.
std::map<std::string, std::string> report_tree(int threads, const std::string& text) {
    std::map<std::string, std::string> expected{{"performance", "<dir>"}};
    for (const std::string_view name : kReportFiles) {
        expected[std::string(name)] = name == "report.json" ? std::string(kReportJson) : text;
    }
    for (int thread = 1; thread <= threads; ++thread) {
        expected["performance/thread-" + std::to_string(thread) + ".svg"] = text;
    }
    expected["performance/nativethreads-3.json"] = "{}";
    return expected;
}

// A report written before reports kept a list of their files: a whole one, and nothing else.
void write_report_without_list(const fs::path& directory) {
    ASSERT_TRUE(report_of(2, "old")(directory));
}

class ReportDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/vrk-report-directory-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// A directory can take a report unless a file that every report writes is there and is not an
// earlier report's: files of the user's beside them are fine.
TEST_F(ReportDirectory, OnlyAFileThatIsNotAnEarlierReportsStandsInTheWay) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string refusal;  // empty: the directory can take the report
    };
    const auto earlier_report = [](const fs::path& directory) {
        ASSERT_TRUE(write_report_directory(directory, report_of(3, "earlier")));
    };
    const Case cases[] = {
        {"an empty directory", [](const fs::path&) {}, ""},
        {"files and folders of the user's",
         [](const fs::path& directory) {
             write_file(directory / "notes.txt", "mine");
             fs::create_directory(directory / "images");
             write_file(directory / "images" / "index.html", "mine");
         },
         ""},
        {"an earlier report", earlier_report, ""},
        {"an earlier report with notes added",
         [&](const fs::path& directory) {
             earlier_report(directory);
             write_file(directory / "notes.txt", "mine");
         },
         ""},
        {"a report written before reports kept their list", write_report_without_list, ""},
        {"a page of the user's",
         [](const fs::path& directory) { write_file(directory / "index.html", "<html>mine"); },
         "index.html is not part of an earlier report"},
        {"a page and a report.json of the user's",
         [](const fs::path& directory) {
             write_file(directory / "index.html", "<html>my site</html>");
             write_file(directory / "report.json", R"({"name": "site"})");
         },
         "report.json and index.html are not part of an earlier report"},
        {"an earlier report whose page the user changed",
         [&](const fs::path& directory) {
             earlier_report(directory);
             write_file(directory / "index.html", "my own notes on the report");
         },
         "index.html is not part of an earlier report"},
        {"an earlier report whose picture became a link",
         [&](const fs::path& directory) {
             earlier_report(directory);
             fs::remove(directory / "performance.svg");
             fs::create_symlink("/etc/hostname", directory / "performance.svg");
         },
         "performance.svg is not part of an earlier report"},
        {"a report without list, with notes added: it cannot be told from the user's files",
         [](const fs::path& directory) {
             write_report_without_list(directory);
             write_file(directory / "notes.txt", "mine");
         },
         "report.json, index.html, peak-memory.svg, peak-memory-reversed.svg, peak-memory.prof, "
         "performance.prof, performance.svg, performance-reversed.svg and "
         "performance/timeline_axis.svg are not part of an earlier report"},
        {"performance as a file",
         [](const fs::path& directory) { write_file(directory / "performance", "mine"); },
         "performance is in the way of performance/timeline_axis.svg: it is not a directory"},
        {"performance as a link to a directory",
         [](const fs::path& directory) {
             fs::create_directory(directory / ".." / "elsewhere");
             fs::create_directory_symlink("../elsewhere", directory / "performance");
         },
         "performance is in the way of performance/timeline_axis.svg: it is not a directory"},
        {"a file of the user's named like the list",
         [](const fs::path& directory) { write_file(directory / kReportListName, "mine"); },
         ".quorvex-report is not part of an earlier report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = root_ / c.name;
        const fs::path directory = base / "out";
        fs::create_directories(directory);
        c.make(directory);
        const auto before = tree(base);
        const Status checked = check_report_files(directory);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().chain();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().outermost(), c.refusal);
        }
        EXPECT_EQ(tree(base), before) << "the look changes nothing";
    }
}

// A report goes into the directory given, among the user's files, which stay as they are; the
// directory itself is never replaced; an earlier report's files that the new one does not write
// go, unless the user changed them.
TEST_F(ReportDirectory, AReportIsWrittenInsideTheDirectoryAndReplacesOnlyAnEarlierReports) {
    const fs::path out = root_ / "out";
    fs::create_directories(out / "notes");
    write_file(out / "notes.txt", "mine");
    write_file(out / "notes" / "index.html", "mine too");
    ::chmod(out.c_str(), 02750);
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);

    ASSERT_TRUE(write_report_directory(out, report_of(3, "first")));
    std::map<std::string, std::string> expected = report_tree(3, "first");
    expected["notes.txt"] = "mine";
    expected["notes"] = "<dir>";
    expected["notes/index.html"] = "mine too";
    EXPECT_EQ(without_list(tree(out)), expected) << "no stage is left";

    // A smaller report: thread-3.svg of the larger one goes, and so would thread-2.svg, but the
    // user changed that one since.
    write_file(out / "performance" / "thread-2.svg", "annotated by the user");
    ASSERT_TRUE(write_report_directory(out, report_of(1, "second")));
    expected = report_tree(1, "second");
    expected["notes.txt"] = "mine";
    expected["notes"] = "<dir>";
    expected["notes/index.html"] = "mine too";
    expected["performance/thread-2.svg"] = "annotated by the user";
    EXPECT_EQ(without_list(tree(out)), expected);

    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);

    // The next report knows every file of this one.
    EXPECT_TRUE(check_report_files(out));
}

// A missing directory is made, with its parents; a link to a directory stands for it and stays a
// link; a name as long as a file system takes works.
TEST_F(ReportDirectory, WhereTheReportGoes) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // the target; the report ends up in...
        std::function<fs::path(const fs::path&)> holder;
    };
    const Case cases[] = {
        {"a missing directory and parents", [](const fs::path& base) { return base / "a" / "b"; },
         [](const fs::path& base) { return base / "a" / "b"; }},
        {"a link to a directory",
         [](const fs::path& base) {
             fs::create_directory(base / "real");
             fs::create_directory_symlink("real", base / "link");
             return base / "link";
         },
         [](const fs::path& base) { return base / "real"; }},
        {"a name of 255 bytes", [](const fs::path& base) { return base / std::string(255, 'n'); },
         [](const fs::path& base) { return base / std::string(255, 'n'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = root_ / c.name;
        fs::create_directories(base);
        const fs::path target = c.make(base);
        const Status written = write_report_directory(target, report_of(1, "page"));
        ASSERT_TRUE(written) << written.error().chain();
        EXPECT_EQ(without_list(tree(c.holder(base))), report_tree(1, "page"));
    }
    EXPECT_TRUE(fs::is_symlink(root_ / "a link to a directory" / "link"));
}

// A report that cannot be written whole is not written at all: the earlier report and the user's
// files stay as they were, no stage is left, and a directory made for the report goes again.
TEST_F(ReportDirectory, AFailedReportLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // the directory, before the report
        std::function<Status(const fs::path&)> fill;
        std::string error;
    };
    const auto cut_short = [](const fs::path& stage) -> Status {
        EXPECT_TRUE(report_of(1, "new")(stage));
        return make_error("No space left on device");
    };
    const Case cases[] = {
        {"the report is cut short",
         [](const fs::path& out) { ASSERT_TRUE(write_report_directory(out, report_of(2, "old"))); },
         cut_short, "No space left on device"},
        {"a page of the user's appeared meanwhile",
         [](const fs::path& out) {
             ASSERT_TRUE(write_report_directory(out, report_of(2, "old")));
             fs::remove(out / "index.html");
             write_file(out / "index.html", "mine");
         },
         report_of(1, "new"), "index.html is not part of an earlier report"},
        {"a picture of the user's where a timeline goes",
         [](const fs::path& out) {
             fs::create_directories(out / "performance");
             write_file(out / "performance" / "thread-1.svg", "mine");
         },
         report_of(1, "new"), "performance/thread-1.svg is not part of an earlier report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root_ / c.name / "out";
        fs::create_directories(out);
        c.make(out);
        const auto before = tree(out);
        const Status written = write_report_directory(out, c.fill);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().outermost(), c.error);
        EXPECT_EQ(tree(out), before);
    }

    const fs::path missing = root_ / "missing" / "out";
    EXPECT_FALSE(write_report_directory(missing, cut_short));
    EXPECT_FALSE(fs::exists(missing));
}

// Every message about the directory says why.
TEST_F(ReportDirectory, AnUnusableDirectoryIsAnErrorWithItsCause) {
    write_file(root_ / "a-file", "in the way");
    struct Case {
        const char* name;
        fs::path target;
        std::string error;
    };
    const Case cases[] = {
        {"a regular file", root_ / "a-file",
         "Couldn't create the directory " + (root_ / "a-file").string() +
             ": Not a directory (os error 20)"},
        {"under a regular file", root_ / "a-file" / "out",
         "Couldn't create the directory " + (root_ / "a-file" / "out").string() +
             ": Not a directory (os error 20)"},
        {"a name too long", root_ / std::string(256, 'n'),
         "Couldn't create the directory " + (root_ / std::string(256, 'n')).string() +
             ": File name too long (os error 36)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status written = write_report_directory(c.target, report_of(1, "page"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().outermost(), c.error);
    }
    EXPECT_EQ(read_file(root_ / "a-file"), "in the way");
}

}  // namespace
}  // namespace quorvex::local_report
