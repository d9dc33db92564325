#pragma once

// Jobs: the stretch of a profiled program between `start_job` and `finish_job`, whose report
// covers exactly that stretch. Only the first profiled process of a tree runs jobs, one at a time.
//
// A job is created by `start_job` and kept in the process-wide slot `JOB_SLOT`; `finish_job`
// takes it out (the slot then keeps the record of its end, finishing_job.h, that every later
// `finish_job` waits on while it lasts), stops its sampler and hands it to the state thread in a
// dump command, where
// `generate_and_upload_report` writes the report ("report.json" first, then everything the report
// writer adds), stores it, uploads it when the job has a report-service session, tells the outside
// Python package the result and, when asked, opens the report page in a browser. The slot is
// empty again as soon as `finish_job` has taken the job, so a new job can start while the previous
// one is still reporting; the new job's reset reaches the state thread after the previous dump.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jobs/finishing_job.h"
#include "performance/sampler.h"
#include "tracker/commands.h"
#include "util/error.h"
#include "util/safe_lazy.h"
#include "vrk_client/job_session.h"
#include "vrk_client/store.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::jobs {

using WallClock = std::chrono::system_clock;

// The content of "report.json".
struct JobMetadata {
    // The job id, or "unknown".
    std::string id;
    double start_time_secs_since_epoch = 0;
    // Whole milliseconds.
    double duration_ms = 0;
    double peak_memory_kb = 0;
    uint64_t report_json_file_format_version = 1;

    // Compact JSON, keys in field order, the doubles always with a fractional part ("1500.0").
    std::string to_json() const;
};

// The running job. Its debug text names no field, so never the key.
class CurrentJob final : public tracker::ReportJob {
  public:
    // Takes the start time, then starts the sampler, then makes the archive key, in that order.
    CurrentJob(std::optional<std::string> job_id, std::optional<std::filesystem::path> output_path,
               std::optional<vrk_client::JobSession> session);
    CurrentJob(const CurrentJob&) = delete;
    CurrentJob& operator=(const CurrentJob&) = delete;
    // A finishing job is done once it is dropped: everyone who waits for its end wakes.
    ~CurrentJob() override;

    // Sets the end time (a second call panics), stops the sampler and waits for its thread.
    void finish();
    // From the start to the end time (or now, while running); zero when negative.
    WallClock::duration duration_so_far() const;
    // Whole seconds from the Unix epoch to the start, rounded down; 0 before the epoch.
    uint64_t start_time_secs_since_epoch() const;
    JobMetadata metadata(uint64_t peak_memory_kb) const;

    // On the state thread, after the job has finished: writes, stores and uploads the report,
    // then reports the outcome to the Python package.
    void generate_and_upload_report(tracker::TrackerState& state) override;
    std::string debug_text() const override { return "CurrentJob {}"; }

    // Passes a stored report to the package's `_log_result` (a Python error there is logged), then
    // opens the local report page when the configuration asks for it.
    void report_success_to_user(std::optional<std::string> download_key,
                                std::optional<std::string> decryption_key, uint64_t peak_memory_kb,
                                const std::optional<std::filesystem::path>& local_directory);
    // Passes a report failure to the package's `_LOGGER.error` (a Python error there is logged).
    void log_error(const std::string& message);

    // Encrypts the report archive; shown to the user as the decryption key.
    std::string combo_key;
    std::optional<std::string> job_id;
    // The local report directory.
    std::optional<std::filesystem::path> output_path;
    WallClock::time_point start_time;
    std::optional<WallClock::time_point> end_time;
    std::unique_ptr<performance::PerformanceTracker> performance;
    // Absent when the report service cannot be used (no service named, or no credentials).
    std::optional<vrk_client::JobSession> session;
    // The record of the job's end (set by `finish_job`): its upload's deadline, and whether a
    // waiter abandoned the upload.
    std::shared_ptr<FinishingJob> finishing;

  private:
    // Tells the user what became of the stored report: the package's result call for a report
    // that is where it was asked to be (and uploaded when there was a session); one message for
    // a failed local copy or upload.
    void report_outcome(const vrk_client::StoredReport& stored, uint64_t peak_memory_kb);
};

// Writes "report.json" and then every other report file into the archive.
Status job_report_writer(vrk_crypt::Archiver& archiver, CurrentJob& job, uint64_t peak_memory_kb,
                         const std::string& job_id_text, WallClock::time_point start,
                         tracker::TrackerState& state);

// The job slot. `job` and `starting` are read and written only with the lock held.
class JobSlot {
  public:
    // Locks the slot. A thread that holds the interpreter lock gives it up while it waits for the
    // slot (and takes it back once the slot is locked): the job-status query keeps the slot
    // locked while it waits for the state thread with the interpreter lock released, and the
    // state thread may need the interpreter lock to answer.
    std::unique_lock<std::mutex> lock();
    // Locks the slot when nobody holds it; otherwise returns a guard that owns nothing.
    std::unique_lock<std::mutex> try_lock();

    std::unique_ptr<CurrentJob> job;
    // A `start_job` has claimed the slot and is building its job.
    bool starting = false;
    // The end of the job that `finish_job` took last, while it lasts (and after: see is_done).
    std::shared_ptr<FinishingJob> finishing;

  private:
    std::mutex mutex_;
};

// The process's job slot; a forked child puts it back and starts with an empty slot.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(JobSlot, JOB_SLOT);

// Starts a job; on refusal the error's outermost message is the refusal text ("Can't start a job
// if a job is already running", "Can't a start a job in a child process", or why the output
// directory cannot take a report). The output path is made absolute here, against the current
// working directory. Called with the interpreter lock held.
Status start_job(std::optional<std::string> job_id,
                 std::optional<std::filesystem::path> output_path);

// How a finish_job call waits.
struct FinishOptions {
    // Asked every 10 ms of the wait (when given) whether the user interrupted it: from then on the
    // upload is abandoned, and the wait lasts until the report step has said so (the local
    // report is kept).
    std::function<bool()> interrupted{};
    // The program ends after this call (an exit hook, a signal): the upload must end within the
    // wait. Otherwise the upload has its own wait, counted from when it starts, and the report
    // step goes on alone if it outlasts this call's wait.
    bool program_ending = false;
};

// Takes the outside package's functions that announce a job's report (`_log_result`, and the
// `error` method of its `_LOGGER`), once per process, before any job runs: a job's end then
// imports nothing and runs no code of the program's. Holds the interpreter lock; a failure is an
// internal error (it panics).
void prepare_result_calls();

// Finishes the running job, if any: stops its sampler and, in a parent that makes reports, has
// the state thread report it, waiting for that (with the interpreter lock released) a little over
// 300 s at most; otherwise drops it. Without a running job, waits the same way for the end of the
// job that a finish_job took before, when that is still under way.
void finish_job(const FinishOptions& options = {});

}  // namespace quorvex::jobs
