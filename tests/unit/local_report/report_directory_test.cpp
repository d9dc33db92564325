#include "local_report/report_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A directory can take a report unless a file a report could write over is there and is not an
// earlier report's as it wrote it (a copy of one counts): files of the user's beside them are
// fine, and the refusal says which file was changed and which was never a report's.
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
         "index.html was changed after an earlier report wrote it"},
        {"an earlier report whose picture became a link",
         [&](const fs::path& directory) {
             earlier_report(directory);
             fs::remove(directory / "performance.svg");
             fs::create_symlink("/etc/hostname", directory / "performance.svg");
         },
         "performance.svg was changed after an earlier report wrote it"},
        {"an earlier report whose pictures of threads the user changed",
         [&](const fs::path& directory) {
             earlier_report(directory);
             write_file(directory / "performance" / "thread-2.svg", "annotated");
             write_file(directory / "performance" / "thread-3.svg", "annotated");
         },
         "performance/thread-2.svg and performance/thread-3.svg were changed after an earlier "
         "report wrote them"},
        {"a picture of a thread of the user's",
         [](const fs::path& directory) {
             fs::create_directory(directory / "performance");
             write_file(directory / "performance" / "thread-1.svg", "mine");
             write_file(directory / "performance" / "my-chart.svg", "mine too");
         },
         "performance/thread-1.svg is not part of an earlier report"},
        {"a chart of a process's other threads of the user's",
         [](const fs::path& directory) {
             fs::create_directory(directory / "performance");
             write_file(directory / "performance" / "other-threads-4120.svg", "mine");
         },
         "performance/other-threads-4120.svg is not part of an earlier report"},
        {"a report.json of the user's over the earlier one, and a chart's data of the user's",
         [&](const fs::path& directory) {
             earlier_report(directory);
             write_file(directory / "report.json", R"({"name": "site"})");
             write_file(directory / "performance" / "nativethreads-1.json", "mine");
         },
         "report.json was changed after an earlier report wrote it; "
         "performance/nativethreads-1.json is not part of an earlier report"},
        {"an earlier report copied as cp -r copies (new inodes and times)",
         [&](const fs::path& directory) {
             const fs::path original = directory.parent_path() / "original";
             earlier_report(original);
             fs::remove(directory);
             fs::copy(original, directory, fs::copy_options::recursive);
         },
         ""},
        {"a copied report whose page the user then changed",
         [&](const fs::path& directory) {
             const fs::path original = directory.parent_path() / "original";
             earlier_report(original);
             fs::remove(directory);
             fs::copy(original, directory, fs::copy_options::recursive);
             write_file(directory / "index.html", "my own notes on the report");
         },
         "index.html was changed after an earlier report wrote it"},
        {"a report without list, with notes added: its files are a report's by their names",
         [](const fs::path& directory) {
             write_report_without_list(directory);
             write_file(directory / "notes.txt", "mine");
         },
         ""},
        {"performance as a file",
         [](const fs::path& directory) { write_file(directory / "performance", "mine"); },
         "performance is in the way of performance/timeline_axis.svg: it is not a directory"},
        {"performance as a link to a directory",
         [](const fs::path& directory) {
             fs::create_directory(directory / ".." / "elsewhere");
             fs::create_directory_symlink("../elsewhere", directory / "performance");
         },
         "performance is a symbolic link, which a report never writes through"},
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
// files stay as they were, no stage is left, and the directories made for the report go again.
TEST_F(ReportDirectory, AReportCutShortLeavesEverythingAsItWas) {
    const auto cut_short = [](const fs::path& stage) -> Status {
        EXPECT_TRUE(report_of(1, "new")(stage));
        return make_error("No space left on device");
    };
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    ASSERT_TRUE(write_report_directory(out, report_of(2, "old")));
    write_file(out / "notes.txt", "mine");
    const auto before = tree(out);
    const Status written = write_report_directory(out, cut_short);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().outermost(), "No space left on device");
    EXPECT_EQ(tree(out), before);

    const fs::path missing = root_ / "missing" / "parent" / "out";
    EXPECT_FALSE(write_report_directory(missing, cut_short));
    EXPECT_FALSE(fs::exists(root_ / "missing")) << "the parents made for the report go too";
}

// What stands in the way only once the program has run (a file of the user's, a file of the
// earlier report changed meanwhile) never costs the report: it is kept in a directory of its own
// beside the earlier one, which stays as it was, and the error says where.
TEST_F(ReportDirectory, AConflictAtTheEndKeepsTheReport) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // the directory, before the report
        std::string reason;
    };
    const auto earlier = [](const fs::path& out) {
        ASSERT_TRUE(write_report_directory(out, report_of(2, "old")));
    };
    const Case cases[] = {
        {"the earlier report's page was changed",
         [&](const fs::path& out) {
             earlier(out);
             write_file(out / "index.html", "mine");
         },
         "index.html was changed after an earlier report wrote it"},
        {"a picture of the user's where a timeline goes",
         [](const fs::path& out) {
             fs::create_directories(out / "performance");
             write_file(out / "performance" / "thread-1.svg", "mine");
         },
         "performance/thread-1.svg is not part of an earlier report"},
        {"a list of the user's",
         [&](const fs::path& out) {
             earlier(out);
             write_file(out / kReportListName, "mine");
         },
         ".quorvex-report is not part of an earlier report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root_ / c.name / "out";
        fs::create_directories(out);
        c.make(out);
        const auto before = tree(out);
        const Status written = write_report_directory(out, report_of(1, "new"));
        ASSERT_FALSE(written);
        const std::string message = written.error().outermost();
        const std::string kept_in = c.reason + "; the report is kept in " + out.native() + "/";
        ASSERT_TRUE(message.starts_with(kept_in)) << message;
        const fs::path kept = fs::path(message.substr(kept_in.size())).parent_path();
        ASSERT_TRUE(kept.native().starts_with("quorvex-kept-report-")) << message;
        EXPECT_EQ(tree(out / kept), report_tree(1, "new"));
        auto after = tree(out);
        std::erase_if(after,
                      [&](const auto& entry) { return entry.first.starts_with(kept.native()); });
        EXPECT_EQ(after, before);
    }
}

// A report copied elsewhere (cp -r, a backup, a checkout: new inodes and times) is still a
// report: the next one replaces it whole, the files it no longer writes included.
TEST_F(ReportDirectory, ACopiedReportIsReplacedWhole) {
    const fs::path original = root_ / "original";
    ASSERT_TRUE(write_report_directory(original, report_of(3, "earlier")));
    const fs::path copy = root_ / "copy";
    fs::copy(original, copy, fs::copy_options::recursive);
    write_file(copy / "notes.txt", "mine");

    const Status written = write_report_directory(copy, report_of(1, "new"));
    ASSERT_TRUE(written) << written.error().chain();
    std::map<std::string, std::string> expected = report_tree(1, "new");
    expected["notes.txt"] = "mine";
    EXPECT_EQ(without_list(tree(copy)), expected);
}

// However many files a report has, the next report reads its list.
TEST_F(ReportDirectory, TheListOfAReportWithManyFilesIsReadBack) {
    const fs::path out = root_ / "out";
    ASSERT_TRUE(write_report_directory(out, report_of(12'500, "thread")));
    const Status checked = check_report_files(out);
    EXPECT_TRUE(checked) << checked.error().chain();
    const Status written = write_report_directory(out, report_of(1, "next"));
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(without_list(tree(out)), report_tree(1, "next"));
}

// Runs into one directory at once take turns: each writes its report over the one before, none
// is refused, and one report is left, whole.
TEST_F(ReportDirectory, RunsAtOnceTakeTurns) {
    const fs::path out = root_ / "shared" / "out";
    constexpr int kRuns = 8;
    std::vector<Status> results(kRuns);
    std::vector<std::thread> runs;
    for (int run = 0; run < kRuns; ++run) {
        runs.emplace_back([&, run] {
            results[run] =
                write_report_directory(out, report_of(run + 1, "run " + std::to_string(run)));
        });
    }
    for (std::thread& run : runs) run.join();
    for (const Status& result : results) EXPECT_TRUE(result) << result.error().chain();
    const auto left = without_list(tree(out));
    int matching = 0;
    for (int run = 0; run < kRuns; ++run) {
        matching += left == report_tree(run + 1, "run " + std::to_string(run)) ? 1 : 0;
    }
    EXPECT_EQ(matching, 1) << "one report, whole, and no stage";
    EXPECT_TRUE(check_report_files(out));
}

// A stage that no run holds (its run was killed) goes with the next report; one in use stays.
TEST_F(ReportDirectory, AnAbandonedStageGoesAndOneInUseStays) {
    const fs::path out = root_ / "out";
    fs::create_directories(out / ".quorvex-stage-killed" / "performance");
    write_file(out / ".quorvex-stage-killed" / "performance" / "thread-1.svg", "half");
    fs::create_directories(out / ".quorvex-stage-in-use");
    const int in_use = ::open((out / ".quorvex-stage-in-use").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(::flock(in_use, LOCK_EX), 0);

    ASSERT_TRUE(write_report_directory(out, report_of(1, "new")));
    std::map<std::string, std::string> expected = report_tree(1, "new");
    expected[".quorvex-stage-in-use"] = "<dir>";
    EXPECT_EQ(without_list(tree(out)), expected);
    ::close(in_use);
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
