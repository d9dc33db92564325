/*
 * Tests how the configuration is loaded from the environment: exact comparisons for the parent's
 * settings, a child made when an IPC directory is handed over, the temporary directory made under
 * TMPDIR or its fallbacks, a probe of the output directory that must leave the file system as it
 * found it, the process-wide static that loads once until reset, and a failed load that prints and
 * exits. Each test runs in the fixture, which clears the configuration's variables, points TMPDIR
 * into a private directory, and restores everything afterwards. Cases run in loops and drop each
 * loaded configuration before the next, so the temporary directory each load makes can be counted
 * as exactly one.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local_report/report_directory.h"

namespace quorvex::configuration {
namespace {

namespace fs = std::filesystem;

// Every variable the fixture saves, clears and restores. The environment-table test also unsets
// all of them but TMPDIR before each case, and checks each one afterwards against what the case
// set. A variable the configuration reads but that is missing here could leak in from the runner's
// environment.
const char* const kVariables[] = {
    "QUORVEX_TRACE",
    "QUORVEX_SERVER",
    "QUORVEX_NO_REPORT",
    "QUORVEX_JOB_ID",
    "QUORVEX_MODE",
    "__QUORVEX_IPC_DIRECTORY",
    "QUORVEX_OUTPUT_PATH",
    "QUORVEX_OPEN_BROWSER",
    "TMPDIR",
    "TEMP",
    "TMP",
};

// Keeps an unset variable apart from an empty one: unset gives nullopt, "" gives an empty string.
// The empty-server and empty-job-id cases depend on that difference.
std::optional<std::string> get_variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Only the names of the immediate entries go into the set, so comparisons ignore the order of
// iteration. This overload throws when the directory is missing, so callers pass only directories
// that exist.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A file that cannot be opened gives an empty string, since the stream buffer yields nothing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller reads or probes it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Every test starts without any of the configuration's variables, with TMPDIR pointing into a
// directory of its own, and gets the environment back afterwards.
class ConfigurationTest : public ::testing::Test {
  protected:
    // Each value is saved before it is unset, so TearDown can put back an unset variable as unset
    // and a set one with its old text.
    void SetUp() override {
        for (const char* name : kVariables) {
            saved_.emplace_back(name, get_variable(name));
            unsetenv(name);
        }
        // mkdtemp replaces the X's in place, which is why the template is a mutable string and not
        // a literal.
        std::string base = "/tmp/quorvex-configuration-test-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        base_ = base;
        tmpdir_ = base_ / "tmp";
        fs::create_directory(tmpdir_);
        // The tests that run without privileges need to get into these.
        fs::permissions(base_, fs::perms::all);
        fs::permissions(tmpdir_, fs::perms::all);
        // TMPDIR is also in kVariables, so its original value was saved above and comes back in
        // TearDown.
        setenv("TMPDIR", tmpdir_.c_str(), 1);
    }

    // Tests lock directories (no permissions, or 0555). The owner's permissions are added to each
    // entry in the loop body, before the iterator's next step tries to open that entry as a
    // directory, so locked trees can be walked and removed. The error_code overloads keep a
    // failure from throwing during teardown.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(base_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(base_, ignored);
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

    // The single temporary directory that a parent's load created, checked for its properties.
    fs::path only_tempdir() {
        // Exactly one entry is expected. On any other count the failure is recorded and an empty
        // path is returned, so the caller's comparison fails instead of dereferencing begin() of
        // an empty set.
        const auto names = entries(tmpdir_);
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1) return {};
        const fs::path directory = tmpdir_ / *names.begin();
        struct stat info {};
        EXPECT_EQ(stat(directory.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Masking with 07777 keeps the setuid, setgid and sticky bits as well as rwx, so the
        // directory must have exactly owner rwx and nothing else.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << directory;
        return directory;
    }

    // Root of everything a test creates; TearDown removes it whole.
    fs::path base_;
    // The directory TMPDIR names; a parent's load should create its temporary directory here.
    fs::path tmpdir_;
    // Name and prior value of each variable. The name pointers refer to the string literals in
    // kVariables, so they outlive the fixture.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// One row of the environment table: the variables to set and the settings the loaded parent must
// show.
struct EnvironmentCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    bool trace;
    bool generate_report;
    std::optional<std::string> server_url;  // nullopt: the built-in default
    std::optional<std::string> job_id;
    bool open_browser;
};

TEST_F(ConfigurationTest, ParentSettingsFollowExactComparisons) {
    // Short alias so the table's nullopt columns line up.
    const auto none = std::nullopt;
    // name, variables, trace, generate_report, server_url, job_id, open_browser
    const std::vector<EnvironmentCase> cases = {
        {"nothing set", {}, false, true, none, none, false},
        {"trace 1", {{"QUORVEX_TRACE", "1"}}, true, true, none, none, false},
        {"trace true", {{"QUORVEX_TRACE", "true"}}, false, true, none, none, false},
        {"trace yes", {{"QUORVEX_TRACE", "yes"}}, false, true, none, none, false},
        {"trace 1 and blank", {{"QUORVEX_TRACE", "1 "}}, false, true, none, none, false},
        {"trace empty", {{"QUORVEX_TRACE", ""}}, false, true, none, none, false},
        {"trace not UTF-8", {{"QUORVEX_TRACE", "1\xff"}}, false, true, none, none, false},
        {"no report 1", {{"QUORVEX_NO_REPORT", "1"}}, false, false, none, none, false},
        {"no report 0", {{"QUORVEX_NO_REPORT", "0"}}, false, true, none, none, false},
        {"no report empty", {{"QUORVEX_NO_REPORT", ""}}, false, true, none, none, false},
        {"no report true", {{"QUORVEX_NO_REPORT", "true"}}, false, true, none, none, false},
        {"no report blank and 1", {{"QUORVEX_NO_REPORT", " 1"}}, false, true, none, none, false},
        {"server",
         {{"QUORVEX_SERVER", "https://127.0.0.1:8443/api"}},
         false,
         true,
         "https://127.0.0.1:8443/api",
         none,
         false},
        {"server empty", {{"QUORVEX_SERVER", ""}}, false, true, "", none, false},
        {"server not UTF-8", {{"QUORVEX_SERVER", "https://\xff"}}, false, true, none, none, false},
        {"job id", {{"QUORVEX_JOB_ID", "job-42"}}, false, true, none, "job-42", false},
        {"job id empty", {{"QUORVEX_JOB_ID", ""}}, false, true, none, "", false},
        {"job id not UTF-8", {{"QUORVEX_JOB_ID", "\xc3\x28"}}, false, true, none, none, false},
        {"browser yes", {{"QUORVEX_OPEN_BROWSER", "yes"}}, false, true, none, none, true},
        {"browser YES", {{"QUORVEX_OPEN_BROWSER", "YES"}}, false, true, none, none, false},
        {"browser 1", {{"QUORVEX_OPEN_BROWSER", "1"}}, false, true, none, none, false},
        {"browser yes and blank",
         {{"QUORVEX_OPEN_BROWSER", "yes "}},
         false,
         true,
         none,
         none,
         false},
        // A directory variable that is not text counts as unset: the process is a parent.
        {"IPC directory not UTF-8",
         {{"__QUORVEX_IPC_DIRECTORY", "/tmp/\xff"}},
         false,
         true,
         none,
         none,
         false},
        {"a mode of the user's", {{"QUORVEX_MODE", "other"}}, false, true, none, none, false},
        {"everything",
         {{"QUORVEX_TRACE", "1"},
          {"QUORVEX_NO_REPORT", "1"},
          {"QUORVEX_SERVER", "https://[::1]"},
          {"QUORVEX_JOB_ID", "j"},
          {"QUORVEX_OPEN_BROWSER", "yes"}},
         true,
         false,
         "https://[::1]",
         "j",
         true},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : kVariables) {
            // The previous case's variables would otherwise still be set. TMPDIR stays so that
            // this load's directory lands in tmpdir_ for only_tempdir to find.
            if (std::string_view(name) != "TMPDIR") unsetenv(name);
        }
        for (const auto& [name, value] : c.variables) setenv(name, value, 1);

        // On failure the assertion prints the whole error chain, not only the outermost message.
        Result<Configuration> loaded = Configuration::load();
        ASSERT_TRUE(loaded) << loaded.error().chain();
        const Parent* parent = loaded->parent();
        ASSERT_NE(parent, nullptr);
        EXPECT_FALSE(loaded->is_child());
        EXPECT_EQ(loaded->trace, c.trace);
        EXPECT_EQ(loaded->open_browser, c.open_browser);
        EXPECT_EQ(parent->generate_report, c.generate_report);
        // A case's nullopt means DEFAULT_SERVER_URL, but an empty QUORVEX_SERVER is kept as "" and
        // not replaced by the default.
        EXPECT_EQ(parent->server_url, c.server_url.value_or(std::string(DEFAULT_SERVER_URL)));
        EXPECT_EQ(parent->job_id, c.job_id);
        // No case sets QUORVEX_OUTPUT_PATH, so no output directory is configured.
        EXPECT_EQ(parent->output_path, std::nullopt);

        // Exactly one directory, because the previous case's configuration was dropped at the end
        // of its iteration.
        const fs::path tempdir = only_tempdir();
        EXPECT_EQ(parent->ipc_tempdir.path(), tempdir);
        // The environment is the user's: nothing written, the directory variable gone.
        for (const char* name : kVariables) {
            // The expected value is what the case set, with two exceptions: TMPDIR is the
            // fixture's, and the IPC directory variable is gone after the load even when the case
            // set it.
            std::optional<std::string> set;
            for (const auto& [variable, value] : c.variables) {
                if (std::string_view(variable) == name) set = value;
            }
            if (std::string_view(name) == "TMPDIR") set = tmpdir_.string();
            if (std::string_view(name) == "__QUORVEX_IPC_DIRECTORY") set.reset();
            EXPECT_EQ(get_variable(name), set) << name;
        }

        // The configuration owns its directory.
        loaded = make_error("dropped");
        EXPECT_TRUE(entries(tmpdir_).empty());
    }
}

TEST_F(ConfigurationTest, ADirectoryHandedOverInTheEnvironmentMakesAChildThatKeepsOnlyTrace) {
    // The output path names a regular file, which a parent's probe refuses. The load still
    // succeeds here, showing that a child does not probe the output path.
    const fs::path unwritable = base_ / "a-file";
    write_file(unwritable, "x");
    const std::string parent_directory = "/some/parent/directory";
    setenv("__QUORVEX_IPC_DIRECTORY", parent_directory.c_str(), 1);
    setenv("QUORVEX_OUTPUT_PATH", unwritable.c_str(), 1);
    setenv("QUORVEX_OPEN_BROWSER", "yes", 1);
    setenv("QUORVEX_TRACE", "1", 1);
    setenv("QUORVEX_SERVER", "https://127.0.0.1", 1);

    // A parent would refuse this output path with "Not a directory" (see the probe cases). Here
    // the load succeeds because the IPC directory makes a child.
    Result<Configuration> loaded = Configuration::load();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_TRUE(loaded->trace);
    EXPECT_FALSE(loaded->open_browser);
    ChildProcess* child = loaded->child();
    ASSERT_NE(child, nullptr);
    // The handed-over path is kept exactly as given; the load needs no directory of that name to
    // exist.
    EXPECT_EQ(child->ipc_directory, parent_directory);
    // No temporary directory; the variable is gone, so the programs the child starts are trees
    // of their own; no mode written.
    EXPECT_TRUE(entries(tmpdir_).empty());
    EXPECT_EQ(get_variable("__QUORVEX_IPC_DIRECTORY"), std::nullopt);
    EXPECT_EQ(get_variable("QUORVEX_MODE"), std::nullopt);
}

TEST_F(ConfigurationTest, ARelativeTemporaryDirectoryGivesAnAbsolutePath) {
    const fs::path previous = fs::current_path();
    // A relative TMPDIR is resolved against the working directory at load time. The working
    // directory is restored right after the load, before any assertion can return, so a failure
    // cannot leave the process inside base_, which TearDown deletes.
    fs::current_path(base_);
    setenv("TMPDIR", "tmp", 1);
    Result<Configuration> loaded = Configuration::load();
    fs::current_path(previous);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    const fs::path tempdir = only_tempdir();
    // Stored absolute, so later changes of the working directory do not move the channel's
    // directory.
    EXPECT_TRUE(tempdir.is_absolute());
    EXPECT_EQ(loaded->parent()->ipc_tempdir.path(), tempdir);
}

// A TMPDIR that cannot be used does not keep the program from running: the next of the
// directories Python's tempfile would try takes the channel's directory (TEMP here, else /tmp).
TEST_F(ConfigurationTest, AnUnusableTmpdirIsPassedOverAsTempfileDoes) {
    // An empty regular file that serves as a TMPDIR which exists but is not a directory.
    write_file(base_ / "a-file", "");
    const fs::path fallback = base_ / "fallback";
    fs::create_directory(fallback);
    struct Case {
        const char* name;
        std::string tmpdir;
        bool temp;  // TEMP names `fallback`
    };
    // The last case leaves TEMP and TMP unset, so its directory is made under /tmp itself, outside
    // base_. Only the drop below removes it.
    const Case cases[] = {
        {"missing", (base_ / "missing").string(), true},
        {"a regular file", (base_ / "a-file").string(), true},
        {"relative, and missing from the working directory", "relative/missing", true},
        {"missing, and nothing else set", (base_ / "missing").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        if (c.temp) {
            setenv("TEMP", fallback.c_str(), 1);
        } else {
            unsetenv("TEMP");
        }
        // Unset on every case, so only TEMP or /tmp can be the fallback chosen.
        unsetenv("TMP");
        Result<Configuration> loaded = Configuration::load();
        ASSERT_TRUE(loaded) << loaded.error().chain();
        const fs::path directory = loaded->parent()->ipc_tempdir.path();
        // The chosen fallback is the parent of the created directory: fallback when TEMP is set,
        // otherwise /tmp.
        EXPECT_EQ(directory.parent_path(), c.temp ? fallback : fs::path("/tmp"));
        EXPECT_TRUE(fs::is_directory(directory));
        loaded = make_error("dropped");
        // Checked after the drop, because the fixture's cleanup does not reach /tmp.
        EXPECT_FALSE(fs::exists(directory));
    }
}

// Each case runs in base_/name, so a case's name must be usable as a single path component.
struct ProbeCase {
    const char* name;
    // Prepares the file system and returns the output path to configure (relative ones are
    // taken in `base`, the working directory of the load).
    std::function<fs::path(const fs::path& base)> prepare;
    // The configured output path: absolute and normalised.
    std::function<fs::path(const fs::path& base)> expected;
    // The outermost error message, with {} standing for the expected path; empty for success.
    std::string error;
    // Checks what the probe left behind.
    std::function<void(const fs::path& base)> check;
};

// A directory as a report leaves it.
void write_earlier_report(const fs::path& directory) {
    // Together with the refused case of a user's page, which has index.html and a report.json
    // without these fields, this shows which content the probe accepts as an earlier report. No
    // list file is written here.
    fs::create_directories(directory / "performance");
    write_file(directory / "report.json",
               R"({"id":"earlier","report_json_file_format_version":1})");
    write_file(directory / "index.html", "page");
    write_file(directory / "performance.svg", "svg");
    write_file(directory / "performance" / "thread-3.svg", "svg");
}

// The refusal of a directory that holds files every report writes, which no earlier report
// wrote ({} standing for the path; `files` names them, with "is" or "are").
std::string refusal_for(const std::string& files) {
    // The files argument supplies the subject and its verb, e.g. "report.json and index.html are",
    // so one template serves one file or several.
    return "Output directory {} cannot take the report: " + files +
           " not part of an earlier report; a report only replaces files that an earlier report "
           "wrote and nobody changed since, so move that file away or name another directory";
}

// The report is written inside the output directory: the probe accepts a missing directory, and
// an existing one in which a directory can be made and which holds no file that a report would
// overwrite unless an earlier report wrote it; it never changes anything there, and refuses
// anything else before the program runs, saying why.
TEST_F(ConfigurationTest, TheOutputDirectoryProbeLeavesEverythingAsItWas) {
    // Also the expected path of the relative case rel/../out. "rel" never exists, so normalising
    // ".." there is lexical and does not resolve anything on disk.
    const auto out = [](const fs::path& base) { return base / "out"; };
    const std::vector<ProbeCase> cases = {
        {"existing empty directory",
         [](const fs::path& base) {
             fs::create_directory(base / "out");
             return base / "out";
         },
         out, "",
         [](const fs::path& base) {
             // Nothing was left inside, not even a test file, and nothing was put beside the
             // directory.
             EXPECT_TRUE(entries(base / "out").empty());
             EXPECT_EQ(entries(base), std::set<std::string>{"out"});
         }},
        {"a directory that holds notes of the user's",
         [](const fs::path& base) {
             fs::create_directory(base / "out");
             // A file that no report writes may stay; the probe accepts the directory and does not
             // touch the file.
             write_file(base / "out" / "notes.txt", "mine");
             return base / "out";
         },
         out, "",
         [](const fs::path& base) {
             EXPECT_EQ(entries(base / "out"), std::set<std::string>{"notes.txt"});
             EXPECT_EQ(read_file(base / "out" / "notes.txt"), "mine");
         }},
        {"a directory that holds an earlier report",
         [](const fs::path& base) {
             // An earlier report without a .quorvex-report list is still accepted.
             write_earlier_report(base / "out");
             return base / "out";
         },
         out, "",
         [](const fs::path& base) {
             EXPECT_EQ(entries(base / "out"),
                       (std::set<std::string>{"index.html", "report.json", "performance.svg",
                                              "performance"}));
             EXPECT_EQ(entries(base), std::set<std::string>{"out"});
         }},
        {"an earlier report with its list, and notes added",
         [](const fs::path& base) {
             // The check below shows that writing through write_report_directory leaves a
             // .quorvex-report list beside the report's files. notes.txt, added afterwards, does
             // not make the directory refused.
             EXPECT_TRUE(local_report::write_report_directory(base / "out",
                                                              [](const fs::path& stage) -> Status {
                                                                  write_earlier_report(stage);
                                                                  return {};
                                                              }));
             write_file(base / "out" / "notes.txt", "mine");
             return base / "out";
         },
         out, "",
         [](const fs::path& base) {
             EXPECT_EQ(entries(base / "out"),
                       (std::set<std::string>{"index.html", "report.json", "performance.svg",
                                              "performance", "notes.txt", ".quorvex-report"}));
         }},
        {"a directory that holds a page of the user's",
         [](const fs::path& base) {
             fs::create_directory(base / "out");
             write_file(base / "out" / "index.html", "my own page");
             // Both names collide with files a report writes, and this report.json lacks an
             // earlier report's fields. The message lists report.json first.
             write_file(base / "out" / "report.json", R"({"name": "my site"})");
             return base / "out";
         },
         out, refusal_for("report.json and index.html are"),
         [](const fs::path& base) {
             EXPECT_EQ(entries(base / "out"), (std::set<std::string>{"index.html", "report.json"}));
             EXPECT_EQ(read_file(base / "out" / "index.html"), "my own page");
         }},
        {"a regular file",
         [](const fs::path& base) {
             // Reported as ENOTDIR (20) from the writability check; the file keeps its data.
             write_file(base / "file", "data");
             return base / "file";
         },
         [](const fs::path& base) { return base / "file"; },
         "Output directory {} is not writable: Not a directory (os error 20)",
         [](const fs::path& base) { EXPECT_EQ(read_file(base / "file"), "data"); }},
        {"a link to a directory",
         [](const fs::path& base) {
             fs::create_directory(base / "real");
             // The link's target is relative, so it resolves to base/real. The configured path
             // keeps the link itself and not its target.
             fs::create_directory_symlink("real", base / "link");
             return base / "link";
         },
         [](const fs::path& base) { return base / "link"; }, "",
         [](const fs::path& base) {
             EXPECT_TRUE(fs::is_symlink(base / "link"));
             EXPECT_TRUE(entries(base / "real").empty());
         }},
        {"a symbolic link that leads nowhere",
         [](const fs::path& base) {
             // The probe must not create the missing target through the link.
             fs::create_symlink("nothing-here", base / "dangling");
             return base / "dangling";
         },
         [](const fs::path& base) { return base / "dangling"; },
         "Output directory {} is a symbolic link that leads nowhere usable: No such file or "
         "directory (os error 2)",
         [](const fs::path& base) {
             EXPECT_EQ(entries(base), std::set<std::string>{"dangling"});
             EXPECT_FALSE(fs::exists(base / "nothing-here"));
         }},
        {"missing directory and parents",
         [](const fs::path& base) { return base / "a" / "b" / "c"; },
         [](const fs::path& base) { return base / "a" / "b" / "c"; }, "",
         [](const fs::path& base) {
             EXPECT_FALSE(fs::exists(base / "a" / "b" / "c"));
             EXPECT_TRUE(entries(base / "a" / "b").empty());
         }},
        {"missing directory with a trailing slash",
         [](const fs::path& base) { return fs::path((base / "x" / "y").string() + "/"); },
         [](const fs::path& base) { return base / "x" / "y"; }, "",
         [](const fs::path& base) {
             EXPECT_FALSE(fs::exists(base / "x" / "y"));
             EXPECT_TRUE(fs::is_directory(base / "x"));
         }},
        {"missing directory named with a final dot",
         [](const fs::path& base) { return base / "d" / "e" / "."; },
         [](const fs::path& base) { return base / "d" / "e"; }, "",
         [](const fs::path& base) {
             EXPECT_FALSE(fs::exists(base / "d" / "e"));
             EXPECT_TRUE(fs::is_directory(base / "d"));
         }},
        {"a missing directory whose name has 255 bytes",
         [](const fs::path& base) { return base / std::string(255, 'n'); },
         [](const fs::path& base) { return base / std::string(255, 'n'); }, "",
         [](const fs::path& base) { EXPECT_TRUE(entries(base).empty()); }},
        {"an existing directory whose name has 255 bytes",
         [](const fs::path& base) {
             fs::create_directory(base / std::string(255, 'm'));
             return base / std::string(255, 'm');
         },
         [](const fs::path& base) { return base / std::string(255, 'm'); }, "",
         [](const fs::path& base) { EXPECT_TRUE(entries(base / std::string(255, 'm')).empty()); }},
        {"a name of 300 bytes", [](const fs::path& base) { return base / std::string(300, 'n'); },
         [](const fs::path& base) { return base / std::string(300, 'n'); },
         "Couldn't check if output directory {} exists: File name too long (os error 36)",
         [](const fs::path& base) { EXPECT_TRUE(entries(base).empty()); }},
        {"a relative path, taken in the working directory of the load",
         [](const fs::path&) { return fs::path("rel") / ".." / "out"; }, out, "",
         [](const fs::path& base) { EXPECT_FALSE(fs::exists(base / "out")); }},
        {"a name that is not UTF-8", [](const fs::path& base) { return base / "caf\xe9"; },
         [](const fs::path& base) { return base / "caf\xe9"; }, "",
         [](const fs::path& base) { EXPECT_TRUE(entries(base).empty()); }},
        {"an empty path", [](const fs::path&) { return fs::path(); },
         [](const fs::path&) { return fs::path(); },
         "The output directory is an empty path: name a directory for the report",
         [](const fs::path& base) { EXPECT_TRUE(entries(base).empty()); }},
        {"a parent that is a regular file",
         [](const fs::path& base) {
             // A regular file as a parent makes the existence check fail with ENOTDIR (20); the
             // file is left as it was.
             write_file(base / "plain", "");
             return base / "plain" / "sub";
         },
         [](const fs::path& base) { return base / "plain" / "sub"; },
         "Couldn't check if output directory {} exists: Not a directory (os error 20)",
         [](const fs::path& base) { EXPECT_TRUE(fs::is_regular_file(base / "plain")); }},
    };
    // Each case switches into its own directory so relative paths are taken there. The original
    // directory is restored right after the load, before any assertion can return early.
    const fs::path previous = fs::current_path();
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path case_base = base_ / c.name;
        fs::create_directory(case_base);
        fs::current_path(case_base);
        const fs::path output = c.prepare(case_base);
        const fs::path expected = c.expected(case_base);
        // setenv copies the string, so the temporary path may go away afterwards.
        setenv("QUORVEX_OUTPUT_PATH", output.c_str(), 1);

        Result<Configuration> loaded = Configuration::load();
        fs::current_path(previous);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().chain();
            ASSERT_NE(loaded->parent(), nullptr);
            EXPECT_EQ(loaded->parent()->output_path, expected);
        } else {
            ASSERT_FALSE(loaded);
            std::string message = c.error;
            // Only the first {} is replaced, with the expected path, e.g. base/file for the
            // regular-file case.
            if (size_t at = message.find("{}"); at != std::string::npos) {
                message.replace(at, 2, expected.string());
            }
            // Only the outermost message is compared, not the whole chain.
            EXPECT_EQ(loaded.error().outermost(), message);
            // The temporary directory is gone again.
            EXPECT_TRUE(entries(tmpdir_).empty());
        }
        // Runs after the working directory is restored; case_base is absolute, so checks do not
        // depend on it.
        c.check(case_base);
        // Drops a successful configuration so its temporary directory is removed before the next
        // case.
        loaded = make_error("dropped");
    }
}

TEST_F(ConfigurationTest, TheStaticLoadsOnceUntilPutBack) {
    // Discards whatever an earlier test loaded into the static, so the first access reads this
    // test's environment.
    reinitialize_CONFIGURATION_static();
    setenv("QUORVEX_JOB_ID", "first", 1);
    const Configuration& first = CONFIGURATION.get();
    ASSERT_NE(first.parent(), nullptr);
    EXPECT_EQ(first.parent()->job_id, "first");

    // A second access reads nothing again, even though the environment changed.
    setenv("QUORVEX_JOB_ID", "second", 1);
    // Same address and same job id: the second access reuses the loaded object.
    EXPECT_EQ(&CONFIGURATION.get(), &first);
    EXPECT_EQ(CONFIGURATION->parent()->job_id, "first");
    // Kept to compare with what the forked generations name.
    const fs::path parent_directory = first.parent()->ipc_tempdir.path();

    // As in a forked child: the configuration it inherited names the parent's directory, so
    // the next access loads a child configuration of it (the environment names nothing), and
    // the parent's directory is left alone. A grandchild keeps the same first process.
    EXPECT_EQ(get_variable("__QUORVEX_IPC_DIRECTORY"), std::nullopt);
    for (const char* generation : {"child", "grandchild"}) {
        SCOPED_TRACE(generation);
        // After this reset the next access loads a child naming the parent's directory, although
        // no variable names it. On the second pass the child's configuration is reset again and
        // still names the first parent's directory.
        reinitialize_for_forked_child();
        EXPECT_TRUE(CONFIGURATION->is_child());
        EXPECT_EQ(CONFIGURATION->child()->ipc_directory, parent_directory);
        // The reset did not remove the parent's directory.
        EXPECT_TRUE(fs::is_directory(parent_directory));
    }
    EXPECT_EQ(get_variable("__QUORVEX_IPC_DIRECTORY"), std::nullopt);

    // A program that the child starts loads from its environment alone: a tree of its own.
    reinitialize_CONFIGURATION_static();
    ASSERT_NE(CONFIGURATION->parent(), nullptr);
    EXPECT_NE(CONFIGURATION->parent()->ipc_tempdir.path(), parent_directory);
}

struct ChildOutcome {
    int status;  // exit status, or 1000 + signal number
    std::string stderr_text;
};

// Runs `body` in a forked process with standard error captured; the process exits with status 0
// if `body` returns.
ChildOutcome run_in_child(const std::function<void()>& body) {
    // Carries the child's standard error back to the parent.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Flushes stdio before forking. If the child ends through exit, for example after a failed
    // load, it flushes the inherited buffers and any pending output would otherwise appear twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both original ends are closed in the child, leaving only the duplicate as its stderr.
        // The parent's read then sees end of file when the child exits.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(0);
    }
    // Without closing its own write end the parent would never read end of file.
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by SIGABRT (6) gives 1006, so a signal cannot be mistaken for an exit status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), text};
}

// In a child process: gives up root, so that permissions apply.
void drop_privileges() {
    // A process that is not root is already bound by permissions.
    if (geteuid() != 0) return;
    // The group must be changed first: after setuid gives up root, setgid would be refused. Exit
    // status 90 differs from the 0 and 1 the test expects.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
}

struct ExitCase {
    const char* name;
    std::function<void(const fs::path& base)> prepare;  // runs in the test process
    bool unprivileged;
    std::string message;  // expected outermost message ("" = the load succeeds)
};

TEST_F(ConfigurationTest, AFailedLoadPrintsTheOutermostMessageAndExitsWithStatusOne) {
    // Printed on its own line before the outermost message on standard error.
    const std::string prefix = "Quorvex configuration error, exiting!\n";
    const std::vector<ExitCase> cases = {
        {"loads", [](const fs::path&) {}, false, ""},
        {"output path is a file",
         [](const fs::path& base) {
             write_file(base / "file", "");
             // Set in the test process; the forked child inherits it.
             setenv("QUORVEX_OUTPUT_PATH", (base / "file").c_str(), 1);
         },
         false,
         "Output directory " + (base_ / "file").string() +
             " is not writable: Not a directory (os error 20)"},
        {"a writable output directory in a read-only one",
         [](const fs::path& base) {
             // The output directory itself is writable though its parent is read-only, and an
             // unprivileged load accepts it.
             fs::create_directories(base / "readonly" / "out");
             fs::permissions(base / "readonly" / "out", fs::perms::all);
             fs::permissions(base / "readonly", fs::perms(0555));
             setenv("QUORVEX_OUTPUT_PATH", (base / "readonly" / "out").c_str(), 1);
         },
         true, ""},
        {"an output directory that cannot be written",
         [](const fs::path& base) {
             fs::create_directories(base / "closed");
             // The directory exists but cannot be written, reported as EACCES (13).
             fs::permissions(base / "closed", fs::perms(0555));
             setenv("QUORVEX_OUTPUT_PATH", (base / "closed").c_str(), 1);
         },
         true,
         "Output directory " + (base_ / "closed").string() +
             " is not writable: Permission denied (os error 13)"},
        {"existence cannot be checked",
         [](const fs::path& base) {
             fs::create_directories(base / "locked" / "out");
             // With no permissions on its parent, even the existence check of out fails.
             fs::permissions(base / "locked", fs::perms::none);
             setenv("QUORVEX_OUTPUT_PATH", (base / "locked" / "out").c_str(), 1);
         },
         true,
         "Couldn't check if output directory " + (base_ / "locked" / "out").string() +
             " exists: Permission denied (os error 13)"},
        {"missing output directory under a read-only one",
         [](const fs::path& base) {
             fs::create_directory(base / "sealed");
             fs::permissions(base / "sealed", fs::perms(0555));
             // Missing under a read-only parent; the outermost message reports the creation as
             // failed with EACCES.
             setenv("QUORVEX_OUTPUT_PATH", (base / "sealed" / "out").c_str(), 1);
         },
         true,
         "Could not create output directory " + (base_ / "sealed" / "out").string() +
             ": Permission denied (os error 13)"},
    };
    // Each prepare adds to base_ and sets the output variable, which is unset at the end of the
    // iteration so the next case starts without one.
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(base_);
        const ChildOutcome outcome = run_in_child([&] {
            // Privileges are dropped before the load so the permission cases also fail when the
            // tests run as root.
            if (c.unprivileged) drop_privileges();
            // As the fork handler does; then the first access loads the configuration.
            reinitialize_CONFIGURATION_static();
            (void)CONFIGURATION.get();
        });
        // A successful load writes nothing to standard error; a failed one writes the prefix, the
        // message and a newline, and exits with status 1.
        if (c.message.empty()) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.stderr_text, "");
        } else {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.stderr_text, prefix + c.message + "\n");
        }
        if (!c.message.empty()) {
            // A failed load removed the directory it had made before exiting.
            EXPECT_TRUE(entries(tmpdir_).empty());
        }
        // The child ends with _exit, which runs no destructors, so the directory a successful load
        // made remains and is removed here.
        for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry);
        unsetenv("QUORVEX_OUTPUT_PATH");
        setenv("TMPDIR", tmpdir_.c_str(), 1);
    }
}

}  // namespace
}  // namespace quorvex::configuration
