/*
 * Tests the `_quorvex_jobs` Python module through a fixture that runs an interpreter, the state
 * thread and the job slot: which functions it exposes and how it rejects bad arguments, a job's
 * life from start through status queries and renaming to finish, and the exit hook.
 * StateThreadBlocker parks the state thread inside a dump, so tests can watch a status query time
 * out and check that the interpreter lock and the job slot are handed over without the two waiting
 * on each other. Scenarios that change global state for good, such as aborting profiling or
 * running as a child process, run in death-test processes and report through their exit codes.
 */
#include "jobs/jobs_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "jobs/job.h"
#include "jobs/job_fixture.h"
#include "tracker/broken_state.h"
#include "util/channel.h"
#include "util/panic.h"

// The configuration of this program: a parent that makes reports, without report-service
// credentials. Python code calls the module as `_quorvex_jobs`.

namespace quorvex::jobs {
namespace {

using namespace testing;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The comma expression makes prepare_environment run, with no extra variables, while this constant
// is initialised, which happens before any test runs.
const bool kPrepared = (prepare_environment({}), true);

// Holds the state thread inside a dump until released, as a long report would.
class StateThreadBlocker {
  public:
    // On return the state thread is inside the blocking job's generate_and_upload_report, so every
    // later request to it queues behind the blocker until release.
    StateThreadBlocker() {
        // The receiver is kept in the blocker instead of being dropped here, while the sender
        // travels with the command to the state thread.
        auto [sender, receiver] = channel::oneshot<tracker::DumpDone>();
        receiver_.emplace(std::move(receiver));
        const auto proof = allocator::prevent_tracking();
        // The send happens under allocator::prevent_tracking, whose proof try_send takes as its
        // first argument.
        tracker::UPDATE_STATE->try_send(
            proof, tracker::DumpCommand{.current_job = std::make_unique<Job>(flags_),
                                        .sender = std::move(sender)});
        // Waits until the state thread has actually picked up the command, not merely until it was
        // queued.
        eventually([this] { return flags_->entered.load(); });
    }
    // Releasing on destruction keeps a test that stops early from leaving the state thread
    // spinning in the dump.
    ~StateThreadBlocker() { release(); }

    // Only sets the flag: the state thread leaves its loop at its next 1 ms poll, so the dump may
    // still be finishing when this returns.
    void release() { flags_->released = true; }

  private:
    struct Flags {
        std::atomic<bool> entered{false};
        std::atomic<bool> released{false};
    };

    // A report job whose report step announces entry, then polls the shared flag every millisecond
    // until released.
    class Job final : public tracker::ReportJob {
      public:
        explicit Job(std::shared_ptr<Flags> flags) : flags_(std::move(flags)) {}
        void generate_and_upload_report(tracker::TrackerState&) override {
            flags_->entered = true;
            while (!flags_->released) std::this_thread::sleep_for(1ms);
        }

      private:
        // Shared: the state thread may still read them after the blocker is gone.
        std::shared_ptr<Flags> flags_;
    };

    // Created with the blocker and shared with the Job it sends.
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::optional<channel::OneshotReceiver<tracker::DumpDone>> receiver_;
};

class JobsModuleTest : public JobSlotTest {
  protected:
    // Binds the module to `m` for every test, and imports pathlib so output_path can be passed as
    // a Path.
    JobsModuleTest() : JobSlotTest("import pathlib\nm = _quorvex_jobs") {}
};

TEST_F(JobsModuleTest, FunctionsCarryTheirSignaturesAndDocstrings) {
    EXPECT_EQ(python_repr("m.__doc__"), "'Define a new Python module.'");
    // The expected list fixes both the set of callables and their order in the module's namespace.
    EXPECT_EQ(python_repr("[name for name, value in vars(m).items() if callable(value)]"),
              "['set_job_id', 'start_job', 'finish_job', 'job_status', 'abort_profiling', "
              "'is_parent_process']");
    struct Case {
        const char* name;
        const char* signature;
        const char* doc;
    };
    const std::vector<Case> cases = {
        {"set_job_id", "(job_id)",
         "Set the job ID for the current job. Called from quorvex/api.py."},
        {"start_job", "(job_id, output_path=None)", "Start a new job, the Python API."},
        {"finish_job", "(*, program_ending=False)", "Finish the current job."},
        {"job_status", "($module)", "Get the job status."},
        {"abort_profiling", "()", "Completely shut down profiling."},
        {"is_parent_process", "()", "Are we parent process?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // job_status is expected to carry the signature '($module)', while abort_profiling and
        // is_parent_process carry '()'.
        EXPECT_EQ(python_repr(std::string("m.") + c.name + ".__text_signature__"),
                  std::string("'") + c.signature + "'");
        EXPECT_EQ(python_repr(std::string("m.") + c.name + ".__doc__"),
                  std::string("'") + c.doc + "'");
    }
}

TEST_F(JobsModuleTest, WrongArgumentsRaiseTypeError) {
    ASSERT_TRUE(
        python("def raised(f):\n"
               "    try:\n"
               "        f()\n"
               "    except Exception as e:\n"
               "        return type(e).__name__\n"
               "    return None\n"));
    // Each call has a missing, surplus, unknown-keyword or wrongly typed argument; bytes is
    // refused as output_path even though a pathlib.Path is accepted in JobsRunFromPython.
    for (const char* call :
         {"m.start_job()", "m.start_job(1)", "m.start_job('x', 3)", "m.start_job('x', b'/tmp')",
          "m.set_job_id()", "m.set_job_id(5)", "m.set_job_id(job=1)", "m.finish_job(1)",
          "m.job_status(1)", "m.is_parent_process(1)"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(python_repr(std::string("raised(lambda: ") + call + ")"), "'TypeError'");
    }
    // None of the rejected calls started a job.
    EXPECT_EQ(python_repr("m.job_status()"), "{'in_job': False}");
}

TEST_F(JobsModuleTest, JobsRunFromPython) {
    const fs::path directory = scratch_directory("module");
    EXPECT_EQ(python_repr("m.is_parent_process()"), "True");
    EXPECT_EQ(python_repr("m.job_status()"), "{'in_job': False}");
    // With no job running, renaming and finishing return None and raise nothing.
    EXPECT_EQ(python_repr("m.set_job_id('nobody')"), "None");
    EXPECT_EQ(python_repr("m.finish_job()"), "None");

    ASSERT_TRUE(
        python("m.start_job('first', output_path=pathlib.Path('" + directory.native() + "'))"));
    ASSERT_TRUE(
        python("try:\n"
               "    m.start_job('again')\n"
               "except RuntimeError as e:\n"
               "    refusal = str(e)\n"));
    EXPECT_EQ(python_repr("refusal"), "\"Can't start a job if a job is already running\"");

    // 3 << 20 bytes is 3 MiB, so the peak reads 3 * 1024 = 3072 KiB.
    add_tracked(0x40000, 3 << 20);
    ASSERT_TRUE(python("status = m.job_status()"));
    EXPECT_EQ(python_repr("list(status)"),
              "['in_job', 'id', 'peak_memory_kb', 'download_key', 'decryption_key']");
    // Without report-service credentials both keys read 'N/A'.
    EXPECT_EQ(python_repr("status"),
              "{'in_job': True, 'id': 'first', 'peak_memory_kb': 3072, 'download_key': 'N/A', "
              "'decryption_key': 'N/A'}");

    EXPECT_EQ(python_repr("m.set_job_id(job_id='renamed')"), "None");
    EXPECT_EQ(python_repr("m.job_status()['id']"), "'renamed'");
    EXPECT_EQ(python_repr("m.finish_job()"), "None");
    EXPECT_EQ(python_repr("m.job_status()"), "{'in_job': False}");
    // The recorded result uses the id current at finish ('renamed', not 'first'), with the output
    // directory at index 4 and the peak in KiB at index 5.
    EXPECT_EQ(python_repr("[(r[1], r[4], r[5]) for r in api.results]"),
              "[('renamed', '" + directory.native() + "', 3072)]");
    EXPECT_THAT(read_file(directory / "report.json"), HasSubstr(R"({"id":"renamed",)"));
}

TEST_F(JobsModuleTest, AJobWithoutAnIdShowsNotSet) {
    ASSERT_TRUE(start_job(std::nullopt, std::nullopt));
    // The status shows 'Not set', while the result passes None for the missing id.
    EXPECT_EQ(python_repr("m.job_status()['id']"), "'Not set'");
    EXPECT_EQ(python_repr("m.finish_job()"), "None");
    EXPECT_EQ(python_repr("[r[1] for r in api.results]"), "[None]");
}

TEST_F(JobsModuleTest, ABusyStateThreadGivesAZeroPeak) {
    ASSERT_TRUE(python("m.start_job('busy')"));
    add_tracked(0x50000, 2 << 20);
    // 2 << 20 bytes is 2 MiB, 2048 KiB once the status reports it.
    ASSERT_EQ(peak_tracked_bytes(), 2u << 20);
    StateThreadBlocker blocker;
    // The query gives up after a little over 10 s.
    EXPECT_EQ(python_repr("m.job_status()['peak_memory_kb']"), "0");
    blocker.release();
    // After release the same query returns 2048, so the earlier zero came from the timeout and the
    // peak itself was kept.
    EXPECT_EQ(python_repr("m.job_status()['peak_memory_kb']"), "2048");
}

// A thread that holds the interpreter lock and wants the job slot while `job_status` holds the
// slot and waits for the state thread: the waiter must not keep the interpreter lock, or the
// query could never take it back to finish.
TEST_F(JobsModuleTest, WaitingForTheSlotGivesUpTheInterpreterLock) {
    ASSERT_TRUE(python("m.start_job('slot')\nimport threading\nanswers = []"));
    StateThreadBlocker blocker;
    ASSERT_TRUE(
        python("querier = threading.Thread(target=lambda: answers.append(m.job_status()))\n"
               "querier.start()\n"));
    // The querier holds the slot while it waits for the blocked state thread.
    ASSERT_TRUE(eventually([] { return !JOB_SLOT->try_lock().owns_lock(); }));

    auto renamed = std::async(std::launch::async, [] {
        return python(
            "def rename():\n"
            "    m.set_job_id('renamed-while-waiting')\n"
            "rename()\n"
            "querier.join()");
    });
    // The renamer is inside set_job_id, waiting for the slot, when this thread can run Python
    // code (so the renamer gave the interpreter lock up) and sees its frame at the call.
    auto waiting = std::async(std::launch::async, [] {
        return eventually([] {
            return python_repr(
                       "any(f.f_code.co_name == 'rename' and f.f_code.co_code[f.f_lasti] == "
                       "__import__('dis').opmap['CALL_METHOD'] for f in "
                       "__import__('sys')._current_frames().values())") == "True";
        });
    });
    // A deadlocked thread can never be joined, so the process exits at once instead of hanging the
    // whole run.
    if (waiting.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "set_job_id keeps the interpreter lock while it waits for the slot";
        std::_Exit(1);
    }
    ASSERT_TRUE(waiting.get());
    // The querier can now finish and free the slot, which lets the waiting renamer take it.
    blocker.release();
    if (renamed.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "set_job_id and job_status wait for each other";
        std::_Exit(1);
    }
    EXPECT_TRUE(renamed.get());
    // The querier's answer still shows 'slot', because its status was read before the rename could
    // get the slot.
    EXPECT_EQ(python_repr("[a['id'] for a in answers]"), "['slot']");
    EXPECT_EQ(python_repr("m.job_status()['id']"), "'renamed-while-waiting'");
}

TEST_F(JobsModuleTest, TheExitHookFinishesTheJob) {
    ASSERT_TRUE(python("m.start_job('at-exit')"));
    register_shutdown_hook_for_process_mode();
    // Runs the registered exit functions directly, as interpreter shutdown would; the package's
    // finish function is called once and reports the job.
    ASSERT_TRUE(python("import atexit\natexit._run_exitfuncs()"));
    EXPECT_EQ(python_repr("api.finish_job_calls"), "1");
    EXPECT_EQ(python_repr("[r[1] for r in api.results]"), "['at-exit']");

    // Without the package's function, registering is an internal error.
    ASSERT_TRUE(python("saved = api._finish_job\ndel api._finish_job"));
    // Registering looks up api._finish_job, so a missing function panics at registration time
    // instead of at exit.
    EXPECT_THROW(register_shutdown_hook_for_process_mode(), Panic);
    ASSERT_TRUE(python("api._finish_job = saved"));
}

// Aborting breaks profiling for good, so it runs in a process of its own.
void abort_scenario() {
    start_python();
    start_state_thread();
    if (!python("m = _quorvex_jobs\nm.start_job('aborted')\nm.abort_profiling()\nm.finish_job()"))
        _exit(2);
    if (!tracker::PROFILING_BROKEN.is_broken()) _exit(3);
    // The job stays where it was, and nothing was reported.
    if (JOB_SLOT->job == nullptr) _exit(4);
    if (python_repr("(len(api.results), len(api.errors))") != "(0, 0)") _exit(5);
    _exit(0);
}

TEST(JobsModuleProcessTest, FinishingAfterAnAbortReturnsAtOnce) {
    // The "threadsafe" style runs the scenario in a freshly started copy of the test binary, not
    // in a fork of this multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abort_scenario(), ExitedWithCode(0), "");
}

// A process whose configuration makes it a child of a profiled process.
void child_scenario() {
    ::setenv("__QUORVEX_IPC_DIRECTORY", "/nonexistent/quorvex-ipc", 1);
    start_python();
    // Setting __QUORVEX_IPC_DIRECTORY before the interpreter starts makes this process a child,
    // even though the directory does not exist.
    if (python_repr("_quorvex_jobs.is_parent_process()") != "False") _exit(2);
    if (!python("try:\n"
                "    _quorvex_jobs.start_job('in-child')\n"
                "except RuntimeError as e:\n"
                "    refusal = str(e)\n")) {
        _exit(3);
    }
    // The refusal text is compared exactly as the module produces it.
    if (python_repr("refusal") != "\"Can't a start a job in a child process\"") _exit(4);
    if (python_repr("_quorvex_jobs.job_status()") != "{'in_job': False}") _exit(5);
    // The refusal leaves the slot free.
    if (!JOB_SLOT->try_lock().owns_lock() || JOB_SLOT->starting) _exit(6);
    _exit(0);
}

TEST(JobsModuleProcessTest, AChildProcessRunsNoJobs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_scenario(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvex::jobs
