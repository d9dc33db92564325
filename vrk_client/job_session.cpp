/*
 * Runs a job's session with the report service on two detached threads that share one
 * JobSessionInner. register_job starts a thread that retries api::register_job with exponential
 * back-off and publishes each outcome through a mutex-guarded status. upload starts a second
 * thread running finish_job, which polls that status, then tries the upload a bounded number of
 * times and records each failure as the upload status. The caller's upload waits on a future in
 * short steps, so it can time out or give up while the thread carries on. Each thread holds a
 * shared_ptr, so the state outlives the handle.
 */
#include "vrk_client/job_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <future>
#include <system_error>
#include <thread>

#include "util/fd.h"
#include "util/log.h"
#include "util/own_thread_signals.h"

namespace quorvex::vrk_client {
namespace {

constexpr std::string_view kLogTarget = "vrk_client";
// Stored as the AuthorizationFailure message on a 401 instead of the server's error text.
constexpr std::string_view kAuthorizationMessage =
    "Make sure you're using the correct API key and secret.";
// The upload status until finish_job gets past the registration wait; it appears in the time-out
// message when the upload never got that far.
constexpr std::string_view kUploadNotStarted = "Not started, blocked on job registration.";
// Retries after a delay up to this long are not logged: the first ones come quickly.
constexpr std::chrono::milliseconds kLoggedDelay{500};

// Rethrows to recover what(); a non-std exception gets a fixed text. The detached threads'
// catch-all blocks use it, since an exception escaping a thread function would end the process.
const char* exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// The alternatives are tested in order, so the final std::get can only meet AuthorizationFailure.
std::string JobRegistrationStatus::display() const {
    if (auto* unregistered = std::get_if<Unregistered>(&value)) {
        return fmt::format("unregistered ({})", unregistered->message);
    }
    if (auto* registered = std::get_if<Registered>(&value)) {
        return fmt::format("registered (id: {})", registered->result.id.hyphenated());
    }
    return fmt::format("authorization failure ({})", std::get<AuthorizationFailure>(value).message);
}

JobSessionInner::JobSessionInner(std::string base_url, std::string api_access_key,
                                 std::string api_access_secret, SessionSettings settings)
    : base_url_(std::move(base_url)),
      api_access_key_(std::move(api_access_key)),
      api_access_secret_(std::move(api_access_secret)),
      settings_(std::move(settings)),
      upload_status_(kUploadNotStarted) {}

// Returns a copy taken under the lock, so a caller reads a whole variant even while the
// registration thread replaces it.
JobRegistrationStatus JobSessionInner::registration_status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::string JobSessionInner::upload_status() const {
    std::lock_guard lock(upload_status_mutex_);
    return upload_status_;
}

void JobSessionInner::set_status(JobRegistrationStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string text) {
    std::lock_guard lock(upload_status_mutex_);
    upload_status_ = std::move(text);
}

void JobSessionInner::cancel_registration() {
    // Release pairs with the acquire in registration_cancelled. The flag is only read at the top
    // of the loop, so a running request or sleep is not cut short.
    registration_cancelled_.store(true, std::memory_order_release);
}

bool JobSessionInner::registration_cancelled() const {
    return registration_cancelled_.load(std::memory_order_acquire);
}

void JobSessionInner::run_registration(std::shared_ptr<JobSessionInner> self) {
    // When next_delay gives nothing, the loop ends silently and the last Unregistered message
    // stays as the status.
    ExponentialBackoff backoff(self->settings_.backoff, {}, self->settings_.random);
    for (;;) {
        // Checked before every attempt, the first included; a cancel during a sleep takes effect
        // after it.
        if (self->registration_cancelled()) return;

        auto answer = api::register_job(self->base_url_, self->api_access_key_,
                                        self->api_access_secret_, self->settings_.timeouts);
        if (answer) {
            self->set_status({JobRegistrationStatus::Registered{std::move(answer).value()}});
            return;
        }
        const api::HttpError& error = answer.error();
        // The status is written before deciding whether to retry, so a waiting finish_job sees the
        // latest error text while retries go on.
        if (error.status() == 401) {
            self->set_status(
                {JobRegistrationStatus::AuthorizationFailure{std::string(kAuthorizationMessage)}});
        } else {
            self->set_status({JobRegistrationStatus::Unregistered{error.message()}});
        }
        // A client error will not go away by asking again, and neither will a refusal of our
        // own configuration, which is said once.
        if (error.is_refused()) {
            log::error(kLogTarget, "=quorvex= Failed to register with the server: {}",
                       error.message());
            return;
        }
        // Statuses 400 to 499 end the loop (a 404 stops, a 503 retries); a transport failure has
        // no status and is retried.
        if (error.status() && *error.status() < 500) return;

        std::optional<std::chrono::nanoseconds> delay = backoff.next_delay();
        if (!delay) return;
        // Delays of up to 500 ms are slept without a log line; only the longer, later ones are
        // reported.
        if (*delay > kLoggedDelay) {
            log::error(kLogTarget, "=quorvex= Failed to register with the server: {}",
                       error.message());
        }
        std::this_thread::sleep_for(*delay);
    }
}

Result<std::optional<std::string>> JobSessionInner::finish_job(
    std::shared_ptr<JobSessionInner> self, std::filesystem::path path) {
    // Whatever happens here, the registration has nobody left to wait for it.
    struct CancelOnReturn {
        // A reference is enough: `self` is a parameter and outlives this guard.
        JobSessionInner& inner;
        ~CancelOnReturn() { inner.cancel_registration(); }
    } cancel_on_return{*self};

    api::CreateJobResult job;
    // With the defaults (100 polls, 50 ms apart), the 101st Unregistered read fails after about
    // 100 sleeps, roughly 5 s. Saturating at UINT_MAX keeps the count from wrapping to zero; with
    // registration_polls equal to UINT_MAX the wait never ends.
    unsigned reads = 0;
    for (;;) {
        JobRegistrationStatus status = self->registration_status();
        if (auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value)) {
            job = std::move(registered->result);
            break;
        }
        if (auto* failure =
                std::get_if<JobRegistrationStatus::AuthorizationFailure>(&status.value)) {
            return make_error("Failed to authenticate: {}", failure->message);
        }
        if (reads < UINT_MAX) ++reads;
        if (reads > self->settings_.registration_polls) {
            // Neither of the other alternatives matched, so this get holds. An empty message means
            // no attempt has finished yet, for instance the first request is still running.
            const std::string& last =
                std::get<JobRegistrationStatus::Unregistered>(status.value).message;
            return make_error("Registration failed: {}",
                              last.empty() ? "no answer from the report service yet" : last);
        }
        std::this_thread::sleep_for(self->settings_.registration_poll_interval);
    }

    self->set_upload_status("trying to upload");
    // With upload_attempts set to zero the loop is skipped and the error repeats "trying to
    // upload".
    for (unsigned attempt = 0; attempt < self->settings_.upload_attempts; ++attempt) {
        UniqueFd file;
        // Each attempt opens its own descriptor at offset zero, so a retry does not continue where
        // a failed attempt stopped reading. Without a download key no file is opened and nullopt
        // is passed.
        if (job.download_key) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // A failure to open is returned at once, without using the remaining attempts.
                return std::unexpected(Error::from_errno(
                    fmt::format("Failed to open the report archive {}", path.string()), errno));
            }
            file.reset(fd);
        }
        auto uploaded = api::upload_report(
            self->base_url_, self->api_access_key_, self->api_access_secret_, job.id,
            job.download_key ? std::optional<int>(file.get()) : std::nullopt,
            self->settings_.timeouts);
        // Success returns the download key, which is empty when the service gave none.
        if (uploaded) return job.download_key;

        // The same outermost text goes to the log and to the upload status, so the final error and
        // a time-out message both show the latest failure.
        const std::string& text = uploaded.error().outermost();
        log::error(kLogTarget, "=quorvex= Failed to finish the job: {}", text);
        self->set_upload_status(text);
        std::this_thread::sleep_for(self->settings_.upload_retry_delay);
    }
    // After the last attempt the upload status holds the last failure's text.
    return make_error("Failed to finish the job: {}", self->upload_status());
}

JobSession JobSession::register_job(std::string base_url, std::string api_access_key,
                                    std::string api_access_secret) {
    return register_job(std::move(base_url), std::move(api_access_key),
                        std::move(api_access_secret), SessionSettings{});
}

JobSession JobSession::register_job(std::string base_url, std::string api_access_key,
                                    std::string api_access_secret, SessionSettings settings) {
    auto inner =
        std::make_shared<JobSessionInner>(std::move(base_url), std::move(api_access_key),
                                          std::move(api_access_secret), std::move(settings));
    try {
        const BlockSignalsForNewThreads blocked;
        // The lambda holds its own shared_ptr, so the state lives while the thread runs even after
        // the handle is gone. Detaching lets register_job return at once.
        std::thread([inner] {
            try {
                JobSessionInner::run_registration(inner);
            } catch (...) {
                log::error(kLogTarget, "The job registration stopped: {}",
                           exception_text(std::current_exception()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread the job stays unregistered; an upload then fails with this text.
        inner->set_status({JobRegistrationStatus::Unregistered{
            fmt::format("Failed to start the registration thread: {}", e.what())}});
    }
    return JobSession(std::move(inner));
}

const std::string& JobSession::base_url() const { return inner_->base_url_; }

// The result is moved out of a local copy of the status, never out of the shared state.
std::optional<api::CreateJobResult> JobSession::registration_info() const {
    JobRegistrationStatus status = inner_->registration_status();
    if (auto* registered = std::get_if<JobRegistrationStatus::Registered>(&status.value)) {
        return std::move(registered->result);
    }
    return std::nullopt;
}

Result<std::optional<std::string>> JobSession::upload(std::filesystem::path path,
                                                      std::chrono::nanoseconds wait_for,
                                                      const std::function<bool()>& give_up) const {
    // Where the registration and the upload stood, for the log: the error itself says why.
    auto log_state = [this] {
        log::info(kLogTarget,
                  "The report upload ended with registration status {} and upload "
                  "status {}",
                  inner_->registration_status().display(), inner_->upload_status());
    };
    // Reads both statuses at the moment of the time-out, not when the wait began.
    auto timed_out = [this] {
        std::string registration = inner_->registration_status().display();
        std::string upload = inner_->upload_status();
        return make_error("Upload timed out (registration status: {}; upload status: {})",
                          registration, upload);
    };

    // The promise moves into the thread. If finish_job throws, the promise is destroyed without a
    // value and future.get throws future_error, which is then reported as a time-out.
    std::promise<Result<std::optional<std::string>>> promise;
    std::future<Result<std::optional<std::string>>> future = promise.get_future();
    try {
        // A result nobody waits for any more is dropped with the promise.
        const BlockSignalsForNewThreads blocked;
        std::thread([inner = inner_, path = std::move(path),
                     promise = std::move(promise)]() mutable {
            try {
                promise.set_value(JobSessionInner::finish_job(std::move(inner), std::move(path)));
            } catch (...) {
                log::error(kLogTarget, "The report upload stopped: {}",
                           exception_text(std::current_exception()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No upload thread will ever run finish_job's cancel, so the registration loop is stopped
        // here.
        inner_->cancel_registration();
        return make_error("Failed to start the upload thread: {}", e.what());
    }

    // The wait is bounded by something a steady clock can add without overflowing, and looks
    // whether it is to be given up in short steps.
    constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 10);
    // Used only when give_up is given; without it the loop makes one wait for all the time left.
    constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(20);
    // A negative wait_for clamps to zero, so the deadline is now: the first round only checks
    // whether a result is already there. The ten-year cap keeps the addition from overflowing.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::clamp(wait_for, std::chrono::nanoseconds::zero(), kLongestWait);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            // A result that arrived just as the deadline passed still counts.
            if (future.wait_for(std::chrono::nanoseconds::zero()) == std::future_status::ready) {
                break;
            }
            return timed_out();
        }
        // For example, with 1 s left and a give_up, the wait lasts 20 ms and give_up is asked
        // about 50 times a second.
        if (future.wait_for(give_up ? std::min<std::chrono::nanoseconds>(left, kStep) : left) ==
            std::future_status::ready) {
            break;
        }
        if (give_up && give_up()) {
            // The upload thread keeps running; its result goes with the promise when it finishes.
            return std::unexpected(Error("The upload was abandoned", ErrorKind::Interrupted));
        }
    }
    Result<std::optional<std::string>> outcome;
    try {
        outcome = future.get();
    } catch (const std::future_error&) {
        // The upload thread ended without a result.
        return timed_out();
    }
    // The state is logged first; the error itself is cut down to its outermost text to keep it to
    // one line.
    if (!outcome) {
        log_state();
        return make_error("{}", outcome.error().outermost());
    }
    return outcome;
}

}  // namespace quorvex::vrk_client
