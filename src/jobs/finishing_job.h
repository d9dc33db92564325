#pragma once

// The end of a job, from the moment `finish_job` takes the job out of its slot until its report
// step is over (or the job is dropped without a report). Whether a job is finishing is this one
// record, kept in the job slot: whoever waits for the end of a job (the `finish_job` that took
// it, a signal handler that ends the program, another thread) waits on it, and an interrupt of
// any of these waits abandons the upload through it; only the report step says what became of
// the report.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "vrk_client/store.h"

namespace quorvex::jobs {

class FinishingJob {
  public:
    using Clock = std::chrono::steady_clock;

    // `upload_deadline`: the upload ends by then (where the program ends after the wait).
    // `interruptible`: the wait can be interrupted (Ctrl-C).
    FinishingJob(std::optional<Clock::time_point> upload_deadline, bool interruptible)
        : upload_(upload_deadline, interruptible) {}
    FinishingJob(const FinishingJob&) = delete;
    FinishingJob& operator=(const FinishingJob&) = delete;

    // What the report step reads about its upload (its deadline, whether it was abandoned), and
    // what a waiter that ends the program sets (an earlier deadline).
    vrk_client::UploadControl& upload() { return upload_; }

    // The report step is over, or the job went without one: every waiter wakes.
    void done();
    bool is_done() const;

    // Waits until the job is done, or until `wait_until`; asks `interrupted` (when given, without
    // any lock of this record held) every 10 ms, and an interrupt abandons the upload while the
    // wait goes on: the local report is kept. True when the job is done.
    bool wait(Clock::time_point wait_until, const std::function<bool()>& interrupted);

  private:
    vrk_client::UploadControl upload_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

}  // namespace quorvex::jobs
