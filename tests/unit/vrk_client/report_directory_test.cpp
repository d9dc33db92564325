/*
 * Tests the report-directory helpers against real directories built under a fresh temporary root.
 * output_directory_state must tell a directory that holds just what the report writer makes from
 * anything else. replace_earlier_report must swap a new report in only while the target still
 * holds an earlier report. unused_sibling_path and create_sibling_directory must find a name
 * beside a target, or fail with the system's reason. Each case builds its files under its own
 * subdirectory, snapshots the whole tree with `tree`, and compares snapshots around the call under
 * test to see what the call left changed.
 */
#include "vrk_client/report_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace quorvex::vrk_client {
namespace {

namespace fs = std::filesystem;

// A report.json with the fields of a real report at format version 1. It serves both as the whole
// report's file and as the new report's file in the replacement test.
constexpr const char* kReportJson =
    R"({"id":"job","start_time_secs_since_epoch":1.0,"duration_ms":2.0,"peak_memory_kb":3.0,)"
    R"("report_json_file_format_version":1})";

// The temporary stream is flushed and closed at the end of the statement, so the file is whole
// before the next line reads or checks it. Opening truncates, which the cases rely on to overwrite
// a report.json that write_whole_report already made.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Copies the whole stream buffer in binary mode, so the snapshot holds the file byte for byte.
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
    // By default the iterator does not descend through directory links, so a `performance` that is
    // a link shows as one entry instead of its target's files.
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::end(it); ++it) {
        // Keys are relative to `directory`, e.g. "performance/thread-1.svg", so trees under
        // different roots compare equal when their contents match.
        const std::string name = fs::relative(it->path(), directory);
        // The link test comes first because is_directory and is_regular_file follow links;
        // otherwise a link to a file would be recorded as the target's contents.
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[name] = "<dir>";
        } else if (it->is_regular_file()) {
            // Only regular files are opened: reading the FIFO case's entry would block until a
            // writer appeared.
            found[name] = read_file(it->path());
        } else {
            found[name] = "<other>";
        }
    }
    return found;
}

// Everything the report writer puts into a report, as one of its reports holds it.
void write_whole_report(const fs::path& directory) {
    // create_directories also makes `directory` itself when it is missing, as in the test where
    // the report is written before the link to it exists.
    fs::create_directories(directory / "performance");
    write_file(directory / "report.json", kReportJson);
    write_file(directory / "index.html", "<html>page</html>");
    for (const char* name : {"peak-memory.svg", "peak-memory-reversed.svg", "performance.svg",
                             "performance-reversed.svg"}) {
        write_file(directory / name, "<svg/>");
    }
    write_file(directory / "peak-memory.prof", "a;b 1");
    write_file(directory / "performance.prof", "a;b 2");
    // The numbered thread pictures and the timeline axis live only under performance/, beside the
    // one JSON file written below.
    for (const char* name :
         {"timeline_axis.svg", "thread-1.svg", "thread-12.svg", "nativethreads-3.svg"}) {
        write_file(directory / "performance" / name, "<svg/>");
    }
    write_file(directory / "performance" / "nativethreads-3.json", "{}");
}

// Gives each test an empty directory of its own, removed again after the test.
class ReportDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the name must be a writable array, not
        // a string literal.
        char name[] = "/tmp/vrk-report-directory-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
    }
    // remove_all deletes links without following them, so links to /etc/hostname or to moved-aside
    // directories remove only the links.
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// Only a directory that holds what the report writer makes, and nothing else, may be replaced by
// a new report: a folder of the user's that has a page and a report.json, or an earlier report
// that the user added to, is something else.
TEST_F(ReportDirectory, OnlyWhatTheReportWriterMakesIsAReport) {
    // `make` fills the already created out directory; `expected` is the state
    // output_directory_state must report for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        OutputDirectoryState expected;
    };
    using State = OutputDirectoryState;
    // Each Other case is a whole report plus exactly one change, so that change alone must turn
    // Report into Other.
    const auto whole_report_and = [](std::function<void(const fs::path&)> change) {
        return [change](const fs::path& directory) {
            write_whole_report(directory);
            change(directory);
        };
    };
    const Case cases[] = {
        {"a whole report", write_whole_report, State::Report},
        {"the least report: a page and report.json",
         [](const fs::path& directory) {
             write_file(directory / "index.html", "page");
             // Only these two files, and a report.json holding nothing but a format-version key
             // (here 2), still count as a report.
             write_file(directory / "report.json", R"({"report_json_file_format_version": 2})");
         },
         State::Report},
        {"a web project's folder with a page and a report.json of its own",
         [](const fs::path& directory) {
             write_file(directory / "index.html", "<html>my site</html>");
             write_file(directory / "report.json", R"({"name": "site", "version": 1})");
         },
         State::Other},
        {"report.json that is not JSON", whole_report_and([](const fs::path& directory) {
             write_file(directory / "report.json", "report_json_file_format_version: 1");
         }),
         State::Other},
        {"report.json that is not an object", whole_report_and([](const fs::path& directory) {
             write_file(directory / "report.json", R"(["report_json_file_format_version"])");
         }),
         State::Other},
        {"report.json larger than a report's", whole_report_and([](const fs::path& directory) {
             // The padding makes the file over 70 KiB, far larger than kReportJson, with the
             // format-version key still present and the JSON still well formed.
             write_file(directory / "report.json",
                        R"({"report_json_file_format_version": 1, "pad": ")" +
                            std::string(70 * 1024, 'x') + "\"}");
         }),
         State::Other},
        {"report.json that is a link to a report's",
         whole_report_and([](const fs::path& directory) {
             // The real file is moved into `base`, outside `out` but inside the snapshot that is
             // compared before and after.
             fs::rename(directory / "report.json", directory / ".." / "elsewhere.json");
             fs::create_symlink("../elsewhere.json", directory / "report.json");
         }),
         State::Other},
        {"no page",
         whole_report_and([](const fs::path& directory) { fs::remove(directory / "index.html"); }),
         State::Other},
        {"notes added to a report", whole_report_and([](const fs::path& directory) {
             write_file(directory / "notes.txt", "mine");
         }),
         State::Other},
        {"a hidden file among the pictures", whole_report_and([](const fs::path& directory) {
             write_file(directory / ".draft.svg", "mine");
         }),
         State::Other},
        {"a picture that is a link", whole_report_and([](const fs::path& directory) {
             fs::remove(directory / "performance.svg");
             // Only the link itself matters; `tree` records its target text without opening it.
             fs::create_symlink("/etc/hostname", directory / "performance.svg");
         }),
         State::Other},
        {"a picture that is a FIFO", whole_report_and([](const fs::path& directory) {
             fs::remove(directory / "performance.svg");
             // ASSERT_EQ may be used here because the lambda returns void; a failure ends only the
             // lambda, and SCOPED_TRACE still names the case.
             ASSERT_EQ(::mkfifo((directory / "performance.svg").c_str(), 0600), 0);
         }),
         State::Other},
        {"a directory of the user's", whole_report_and([](const fs::path& directory) {
             fs::create_directory(directory / "images");
         }),
         State::Other},
        {"a directory inside performance", whole_report_and([](const fs::path& directory) {
             fs::create_directory(directory / "performance" / "old");
         }),
         State::Other},
        {"another kind of file inside performance", whole_report_and([](const fs::path& directory) {
             write_file(directory / "performance" / "notes.txt", "mine");
         }),
         State::Other},
        {"performance as a link to a directory", whole_report_and([](const fs::path& directory) {
             // "../elsewhere" is resolved from `out`, so the link names base/elsewhere, which
             // stays inside the compared snapshot.
             fs::rename(directory / "performance", directory / ".." / "elsewhere");
             fs::create_directory_symlink("../elsewhere", directory / "performance");
         }),
         State::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in a directory named after it, so no case sees another's files.
        const fs::path base = root_ / c.name;
        const fs::path directory = base / "out";
        fs::create_directories(directory);
        c.make(directory);
        // The snapshot covers `base`, not just `out`, so files moved beside `out` and the targets
        // of links are checked as well.
        const auto before = tree(base);
        Result<OutputDirectoryState> state = output_directory_state(directory);
        ASSERT_TRUE(state) << state.error().chain();
        EXPECT_EQ(*state, c.expected);
        // Comparing the whole tree afterwards shows the check only reads: no entry is added,
        // removed or rewritten.
        EXPECT_EQ(tree(base), before) << "the look changes nothing";
    }
}

// The output path itself may be a link to a directory: what it names is looked at.
TEST_F(ReportDirectory, ALinkToAReportIsAReport) {
    write_whole_report(root_ / "report");
    // The link is absolute. The state is asked of the link's path, not of root_/report.
    fs::create_directory_symlink(root_ / "report", root_ / "out");
    Result<OutputDirectoryState> state = output_directory_state(root_ / "out");
    ASSERT_TRUE(state) << state.error().chain();
    EXPECT_EQ(*state, OutputDirectoryState::Report);
}

// The target is looked at again once it has been exchanged with the new report: when it no
// longer holds only an earlier report (it changed after the first look), it goes back whole and
// the new report stays beside it. Only an earlier report is ever removed.
TEST_F(ReportDirectory, ReplacingLooksAgainAtWhatMovedAside) {
    // `replaced` tells whether the earlier contents of `target` may be swapped out for the new
    // report.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make_target;
        bool replaced;
    };
    const Case cases[] = {
        {"an earlier report", write_whole_report, true},
        {"an earlier report with notes added",
         [](const fs::path& target) {
             write_whole_report(target);
             write_file(target / "notes.txt", "mine");
         },
         false},
        {"a folder of the user's",
         [](const fs::path& target) {
             write_file(target / "index.html", "<html>my site</html>");
             write_file(target / "report.json", "{}");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = root_ / c.name;
        const fs::path target = base / "out";
        fs::create_directories(target);
        c.make_target(target);
        // Taken before the new sibling exists, so a target sent back whole must match it exactly.
        const auto earlier = tree(target);
        // The new directory is made inside `base` beside `out`, and the test then writes a minimal
        // report (page plus report.json) into it.
        Result<fs::path> fresh = create_sibling_directory(base, "out");
        ASSERT_TRUE(fresh) << fresh.error().chain();
        write_file(*fresh / "index.html", "new page");
        write_file(*fresh / "report.json", kReportJson);
        const auto report = tree(*fresh);

        // No case expects anything to be displaced; only the kept_beside flag differs between the
        // branches.
        const PlacedReport placed = replace_earlier_report(*fresh, target);
        EXPECT_FALSE(placed.displaced);
        if (c.replaced) {
            EXPECT_EQ(placed.directory, target);
            EXPECT_FALSE(placed.kept_beside);
            EXPECT_EQ(tree(target), report);
            EXPECT_FALSE(fs::exists(*fresh));
            // A single entry in `base` means neither the new directory nor the moved-aside earlier
            // report remains.
            EXPECT_EQ(std::distance(fs::directory_iterator(base), {}), 1) << "only out/ is left";
        } else {
            EXPECT_EQ(placed.directory, *fresh);
            EXPECT_TRUE(placed.kept_beside);
            EXPECT_EQ(placed.why_kept, "it no longer holds only an earlier report");
            // When kept beside, the target and the new report are both exactly as they were before
            // the call.
            EXPECT_EQ(tree(target), earlier);
            EXPECT_EQ(tree(*fresh), report);
        }
    }
}

// The name for an earlier report on its way out is looked for a bounded number of times, and a
// look that fails for another reason than a free name is an error, not a reason to look again.
TEST_F(ReportDirectory, AFreeNameBesideTheTargetIsFoundOrAnError) {
    // The free name is in the given parent, starts with a dot, the target's name and a fixed
    // marker, and does not exist yet.
    Result<fs::path> free = unused_sibling_path(root_, "out");
    ASSERT_TRUE(free) << free.error().chain();
    EXPECT_EQ(free->parent_path(), root_);
    EXPECT_TRUE(free->filename().native().starts_with(".out.quorvex-old-"));
    EXPECT_FALSE(fs::exists(*free));

    struct Case {
        const char* name;
        fs::path parent;
        std::string target_name;
        const char* reason;
    };
    // A regular file to stand as a parent, so looking inside it fails with "Not a directory".
    write_file(root_ / "a-file", "");
    const Case cases[] = {
        // Short enough for the directory a report is written into, too long with "-old".
        {"a name too long", root_, std::string(238, 'n'), "File name too long"},
        {"a parent that is a file", root_ / "a-file", "out", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<fs::path> found = unused_sibling_path(c.parent, c.target_name);
        // `*found` is streamed only when the assertion fails, that is when `found` holds a path,
        // so the dereference is valid there.
        ASSERT_FALSE(found) << *found;
        // The reason is matched as a substring of the whole chain, so any context added around the
        // system's message does not matter.
        EXPECT_NE(found.error().chain().find(c.reason), std::string::npos) << found.error().chain();
    }
    // The same 238-character name is accepted as a target, so the length failure above comes only
    // from the longer name made beside it.
    Result<fs::path> fresh = create_sibling_directory(root_, std::string(238, 'n'));
    ASSERT_TRUE(fresh) << fresh.error().chain();
}

}  // namespace
}  // namespace quorvex::vrk_client
