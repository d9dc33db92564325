#include "jobs/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "jobs/job_fixture.h"
#include "util/panic.h"

// The configuration of this program: a parent that makes reports and opens the report page in a
// browser ("xdg-open" is a script of the test that records its arguments), without
// report-service credentials.

namespace quorvex::jobs {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool prepare() {
    const fs::path bin = scratch_directory("bin");
    {
        std::ofstream script(bin / "xdg-open");
        // Appends its argument count and first argument to the file the test names; and, when
        // asked, writes down how it was started: what its standard streams are, its session and
        // its blocked signals.
        script
            << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> "
               "\"${QUORVEX_TEST_BROWSER_LOG:-/dev/null}\"\n"
               "if [ -n \"$QUORVEX_TEST_BROWSER_STATE\" ]; then\n"
               "  in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
               "  err=$(readlink /proc/$$/fd/2); session=$(cut -d' ' -f6 /proc/$$/stat)\n"
               "  blocked=$(grep SigBlk /proc/$$/status)\n"
               "  printf '%s\\n' \"$in\" \"$out\" \"$err\" > \"$QUORVEX_TEST_BROWSER_STATE.tmp\"\n"
               "  test \"$session\" = $$ && echo own session >> "
               "\"$QUORVEX_TEST_BROWSER_STATE.tmp\"\n"
               "  printf '%s\\n' \"$blocked\" >> \"$QUORVEX_TEST_BROWSER_STATE.tmp\"\n"
               "  mv \"$QUORVEX_TEST_BROWSER_STATE.tmp\" \"$QUORVEX_TEST_BROWSER_STATE\"\n"
               "fi\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const std::string path = bin.native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    prepare_environment({{"QUORVEX_OPEN_BROWSER", "yes"}, {"PATH", path.c_str()}});
    return true;
}
const bool kPrepared = prepare();

WallClock::time_point at(std::chrono::milliseconds since_epoch) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since_epoch));
}

// ---------------------------------------------------------------------------------------------
// The job's own record.

TEST(CurrentJobTest, ReportJsonDescribesTheJob) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::chrono::milliseconds start;
        std::chrono::microseconds duration;
        uint64_t peak_kb;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"a job of 1.5 s and 2 MiB, started 999 ms into a second", "job-7", 1700000000999ms,
         1500900us, 2048,
         R"({"id":"job-7","start_time_secs_since_epoch":1700000000.0,"duration_ms":1500.0,)"
         R"("peak_memory_kb":2048.0,"report_json_file_format_version":1})"},
        {"no id, started before the epoch, ended before it started", std::nullopt, -500ms,
         -3000000us, 0,
         R"({"id":"unknown","start_time_secs_since_epoch":0.0,"duration_ms":0.0,)"
         R"("peak_memory_kb":0.0,"report_json_file_format_version":1})"},
        {"an id that needs escaping", "a\"b\\c\n", 1000ms, 999us, 3,
         R"({"id":"a\"b\\c\n","start_time_secs_since_epoch":1.0,"duration_ms":0.0,)"
         R"("peak_memory_kb":3.0,"report_json_file_format_version":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurrentJob job(c.id, std::nullopt, std::nullopt);
        job.start_time = at(c.start);
        job.end_time = job.start_time + c.duration;
        EXPECT_EQ(job.metadata(c.peak_kb).to_json(), c.json);
    }
}

TEST(CurrentJobTest, IsMadeInOrderAndFinishedOnce) {
    const auto before = WallClock::now();
    CurrentJob job("id", std::nullopt, std::nullopt);
    EXPECT_GE(job.start_time, before);
    EXPECT_LE(job.start_time, WallClock::now());
    EXPECT_FALSE(job.combo_key.empty());
    EXPECT_FALSE(job.end_time.has_value());
    // The debug text shows nothing of the job, least of all the key.
    EXPECT_EQ(job.debug_text(), "CurrentJob {}");

    // The sampler names its thread itself, once it runs.
    EXPECT_TRUE(eventually([] { return thread_named("PerformanceTracker"); }));
    job.finish();
    EXPECT_FALSE(thread_named("PerformanceTracker"));
    ASSERT_TRUE(job.end_time.has_value());
    const auto duration = job.duration_so_far();
    EXPECT_EQ(duration, *job.end_time - job.start_time);
    EXPECT_THROW(job.finish(), Panic);
}

// ---------------------------------------------------------------------------------------------
// Starting and finishing, with the state thread and the package double.

class JobTest : public JobSlotTest {
  protected:
    static CurrentJob* running_job() {
        const auto lock = JOB_SLOT->lock();
        return JOB_SLOT->job.get();
    }
};

TEST_F(JobTest, ASecondStartIsRefusedAndTheFirstJobKeepsRunning) {
    ASSERT_TRUE(start_job("first", std::nullopt));
    CurrentJob* first = running_job();
    ASSERT_NE(first, nullptr);

    Status second = start_job("second", std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().outermost(), "Can't start a job if a job is already running");
    EXPECT_EQ(running_job(), first);
    EXPECT_EQ(first->job_id, "first");
}

TEST_F(JobTest, OfJobsStartedAtOnceExactlyOneRuns) {
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            Status status = start_job("racer-" + std::to_string(i), std::nullopt);
            if (status) {
                ++started;
            } else if (status.error().outermost() ==
                       "Can't start a job if a job is already running") {
                ++refused;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_NE(running_job(), nullptr);
}

TEST_F(JobTest, FinishingWithoutAJobDoesNothingAndASecondFinishNothingMore) {
    finish_job();
    EXPECT_EQ(python_repr("len(api.results)"), "0");

    ASSERT_TRUE(start_job("twice", std::nullopt));
    finish_job();
    EXPECT_EQ(running_job(), nullptr);
    EXPECT_EQ(python_repr("len(api.results)"), "1");
    finish_job();
    EXPECT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_EQ(python_repr("api.errors"), "[]");
}

TEST_F(JobTest, ALocalReportIsAnnouncedWithoutKeysAndWithItsPath) {
    const fs::path directory = scratch_directory("report") / "out";
    ASSERT_TRUE(start_job(std::nullopt, directory));
    const uint64_t start_secs = running_job()->start_time_secs_since_epoch();
    add_tracked(0x10000, 2 << 20);
    remove_tracked(0x10000);
    finish_job();

    const std::string json = read_file(directory / "report.json");
    EXPECT_THAT(json, HasSubstr(R"({"id":"unknown","start_time_secs_since_epoch":)" +
                                std::to_string(start_secs) + ".0,"));
    EXPECT_THAT(json, HasSubstr(R"("peak_memory_kb":2048.0,"report_json_file_format_version":1})"));
    EXPECT_TRUE(fs::exists(directory / "index.html"));

    ASSERT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_EQ(python_repr("api.results[0][0]"), std::to_string(start_secs));
    EXPECT_EQ(python_repr("api.results[0][1:4]"), "(None, None, None)");
    EXPECT_EQ(python_repr("api.results[0][4]"), "'" + directory.native() + "'");
    EXPECT_EQ(python_repr("api.results[0][5]"), "2048");
    EXPECT_EQ(python_repr("api.errors"), "[]");
}

// The result call imports nothing and looks up no name that the program can replace by the
// job's end: it reaches the package's function as it was taken at initialisation.
TEST_F(JobTest, TheResultCallImportsNothingAndFindsThePackageAsItWasTaken) {
    ASSERT_TRUE(
        python("import builtins, sys\n"
               "_kept = (builtins.__import__, sys.modules['quorvex.api'])\n"
               "_imported = []\n"
               "def _recording_import(name, *arguments, **keywords):\n"
               "    _imported.append(name)\n"
               "    return _kept[0](name, *arguments, **keywords)\n"
               "builtins.__import__ = _recording_import\n"
               "sys.modules['quorvex.api'] = None\n"));
    ASSERT_TRUE(start_job("untouched", scratch_directory("untouched") / "out"));
    finish_job();
    ASSERT_TRUE(
        python("builtins.__import__, sys.modules['quorvex.api'] = _kept\n"
               "del _kept, _recording_import\n"));
    EXPECT_EQ(python_repr("_imported"), "[]");
    EXPECT_EQ(python_repr("[r[1] for r in api.results]"), "['untouched']");
    EXPECT_EQ(python_repr("api.errors"), "[]");
}

TEST_F(JobTest, ANewJobStartsWhileThePreviousOneIsReportingAndEachKeepsItsPeak) {
    const fs::path first_directory = scratch_directory("first");
    const fs::path second_directory = scratch_directory("second");
    ASSERT_TRUE(python("import threading\napi.release_log_result = threading.Event()"));

    ASSERT_TRUE(start_job("first", first_directory));
    add_tracked(0x20000, 2 << 20);
    std::thread finisher([] { finish_job(); });
    // The first job's report is now waiting inside the result call, on the state thread.
    ASSERT_TRUE(
        eventually([] { return python_repr("api.entered_log_result.is_set()") == "True"; }));

    ASSERT_TRUE(start_job("second", second_directory));
    add_tracked(0x30000, 5 << 20);
    ASSERT_TRUE(python("api.release_log_result.set()"));
    finisher.join();
    finish_job();

    EXPECT_EQ(python_repr("[(r[1], r[5]) for r in api.results]"),
              "[('first', 2048), ('second', 5120)]");
    EXPECT_THAT(read_file(first_directory / "report.json"),
                HasSubstr(R"("peak_memory_kb":2048.0)"));
    EXPECT_THAT(read_file(second_directory / "report.json"),
                HasSubstr(R"("peak_memory_kb":5120.0)"));
}

TEST_F(JobTest, AFailingResultCallIsLoggedAndTheReportPageStillOpens) {
    // Openers started by earlier tests write elsewhere.
    const fs::path browser_log = scratch_directory("browser") / "calls";
    ::setenv("QUORVEX_TEST_BROWSER_LOG", browser_log.c_str(), 1);

    // No local directory: nothing to open.
    ASSERT_TRUE(start_job("no-directory", std::nullopt));
    finish_job();
    ASSERT_EQ(python_repr("len(api.results)"), "1");

    const fs::path directory = scratch_directory("opened");
    ASSERT_TRUE(python("api.raise_in_log_result = ValueError('boom')"));
    ASSERT_TRUE(start_job("with-directory", directory));
    const std::string logged = stderr_of([] { finish_job(); });
    EXPECT_THAT(logged, HasSubstr("quorvex::job] Error logging result: ValueError: boom"));
    EXPECT_EQ(python_repr("len(api.results)"), "2");

    // One call of the opener, for the second job, with the page's URL as its single argument.
    ASSERT_TRUE(eventually([&] { return read_file(browser_log).ends_with("html\n"); }));
    ::unsetenv("QUORVEX_TEST_BROWSER_LOG");
    EXPECT_EQ(read_file(browser_log),
              "1\nfile://" + fs::canonical(directory).native() + "/index.html\n");
}

TEST_F(JobTest, AFailedReportGoesToTheLoggerAndAFailingLoggerIsLogged) {
    const fs::path directory = scratch_directory("failed") / "out";
    ASSERT_TRUE(python("api.raise_in_logger = RuntimeError('logger down')"));
    ASSERT_TRUE(start_job("failing", directory));
    // The report's directory cannot be made any more.
    std::ofstream(directory) << "in the way";
    const std::string logged = stderr_of([] { finish_job(); });

    ASSERT_EQ(python_repr("len(api.errors)"), "1");
    EXPECT_EQ(python_repr("api.errors[0]"),
              python_repr("\"Failed to generate or upload Quorvex report: Failed to write the "
                          "report to " +
                          directory.native() + ": Couldn't create the directory " +
                          directory.native() + ": Not a directory (os error 20)\""));
    EXPECT_EQ(python_repr("api.results"), "[]");
    EXPECT_EQ(read_file(directory), "in the way");
    EXPECT_THAT(logged, HasSubstr("Error logging result: RuntimeError: logger down"));
}

// A finish_job that finds the job already being finished (by an exit hook, or by another thread)
// waits for that finish to end, asking its own interrupt check meanwhile: a signal handler that
// ends the program after it never cuts the report short.
TEST_F(JobTest, AFinishUnderWayIsWaitedFor) {
    const fs::path directory = scratch_directory("under-way") / "out";
    ASSERT_TRUE(python("import threading\napi.release_log_result = threading.Event()"));
    ASSERT_TRUE(start_job("under-way", directory));
    std::thread owner([] { finish_job(); });
    // The report is now waiting inside the result call, on the state thread.
    ASSERT_TRUE(
        eventually([] { return python_repr("api.entered_log_result.is_set()") == "True"; }));

    std::atomic<bool> asked{false};
    std::atomic<bool> released{false};
    std::atomic<bool> returned_after_release{false};
    std::thread second([&] {
        finish_job({.interrupted = [&] {
            asked = true;
            return false;
        }});
        returned_after_release = released.load();
    });
    // The second finish is waiting: it asks whether it was interrupted.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    released = true;
    ASSERT_TRUE(python("api.release_log_result.set()"));
    second.join();
    owner.join();
    EXPECT_TRUE(returned_after_release);
    EXPECT_EQ(python_repr("len(api.results)"), "1");
    EXPECT_TRUE(fs::exists(directory / "index.html"));

    // Once the finish is over, another one finds nothing to wait for.
    asked = false;
    finish_job({.interrupted = [&] {
        asked = true;
        return false;
    }});
    EXPECT_FALSE(asked);
}

// The report page opens in an opener that is detached from the program: a session of its own,
// its standard streams on /dev/null (nothing it says lands in the program's output, and a pipe
// the program writes to ends when the program does), and no signal blocked.
TEST_F(JobTest, TheBrowserOpenerIsDetachedFromTheProgram) {
    const fs::path state = scratch_directory("opener") / "state";
    ::setenv("QUORVEX_TEST_BROWSER_STATE", state.c_str(), 1);
    const fs::path directory = scratch_directory("opened-detached");
    ASSERT_TRUE(start_job("detached", directory));
    finish_job();
    ASSERT_TRUE(eventually([&] { return fs::exists(state); }));
    ::unsetenv("QUORVEX_TEST_BROWSER_STATE");
    EXPECT_EQ(read_file(state),
              "/dev/null\n/dev/null\n/dev/null\nown session\nSigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace quorvex::jobs
