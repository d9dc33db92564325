/*
 * Keeps a job's done flag under a mutex and a condition variable, so that any number of threads
 * can wait for the flag or for a deadline.
 */
#include "jobs/finishing_job.h"

namespace quorvex::jobs {

void FinishingJob::done() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

bool FinishingJob::is_done() const {
    const std::lock_guard lock(mutex_);
    return done_;
}

bool FinishingJob::wait(Clock::time_point wait_until, const std::function<bool()>& interrupted) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Each step waits at most 10 ms and then releases the lock, so the deadline check and
            // the interrupt check both run without it.
            if (changed_.wait_for(lock, kStep, [this] { return done_; })) return true;
        }
        if (Clock::now() >= wait_until) return false;
        // While `interrupted` keeps returning true, abandon is called on every step, and the wait
        // goes on until the job is done or the deadline passes.
        if (interrupted && interrupted()) upload_.abandon();
    }
}

}  // namespace quorvex::jobs
