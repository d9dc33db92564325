#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "util/error.h"
#include "vrk_client/api.h"
#include "vrk_client/backoff.h"

namespace quorvex::vrk_client {

// Where a job's registration with the report service stands.
struct JobRegistrationStatus {
    // Not registered (yet); `message` is the text of the last failed attempt, empty before one.
    struct Unregistered {
        std::string message;
    };
    struct Registered {
        api::CreateJobResult result;
    };
    // The service refused the credentials; final.
    struct AuthorizationFailure {
        std::string message;
    };

    std::variant<Unregistered, Registered, AuthorizationFailure> value;

    // "unregistered (...)", "registered (id: ...)" or "authorization failure (...)".
    std::string display() const;
};

// The timing of a session. The defaults are the product's; tests shorten them.
struct SessionSettings {
    ExponentialBackoff::Settings backoff;
    // Uniform draws in [0, 1] for the back-off; empty means a random generator.
    std::function<double()> random;
    // The upload waits for the registration by reading its status up to `registration_polls`
    // more times, `registration_poll_interval` apart.
    std::chrono::milliseconds registration_poll_interval{50};
    unsigned registration_polls = 100;
    unsigned upload_attempts = 5;
    std::chrono::milliseconds upload_retry_delay{50};
    api::Timeouts timeouts;
};

// State shared by a job's session handle and its registration and upload threads; it lives
// until the last of them lets go.
class JobSessionInner {
  public:
    JobSessionInner(std::string base_url, std::string api_access_key, std::string api_access_secret,
                    SessionSettings settings);

    JobRegistrationStatus registration_status() const;
    std::string upload_status() const;

    // Stops the registration loop at its next check; an attempt or a sleep under way ends first.
    void cancel_registration();
    bool registration_cancelled() const;

    // The registration loop, run on the registration thread.
    static void run_registration(std::shared_ptr<JobSessionInner> self);

    // Waits for the registration, then uploads the archive at `path` (or an empty report when
    // the job has no download key); runs on the upload thread. Returns the download key.
    static Result<std::optional<std::string>> finish_job(std::shared_ptr<JobSessionInner> self,
                                                         std::filesystem::path path);

  private:
    friend class JobSession;

    void set_status(JobRegistrationStatus status);
    void set_upload_status(std::string text);

    const std::string base_url_;
    const std::string api_access_key_;
    const std::string api_access_secret_;
    const SessionSettings settings_;

    mutable std::mutex status_mutex_;
    JobRegistrationStatus status_{JobRegistrationStatus::Unregistered{}};
    mutable std::mutex upload_status_mutex_;
    std::string upload_status_;
    std::atomic<bool> registration_cancelled_{false};
};

// A job's session with the report service. Creating it starts the registration on a detached
// thread and returns at once, so a job starts even when the service cannot be reached.
class JobSession {
  public:
    static JobSession register_job(std::string base_url, std::string api_access_key,
                                   std::string api_access_secret);
    static JobSession register_job(std::string base_url, std::string api_access_key,
                                   std::string api_access_secret, SessionSettings settings);

    JobSession(JobSession&&) = default;
    JobSession& operator=(JobSession&&) = default;
    JobSession(const JobSession&) = delete;
    JobSession& operator=(const JobSession&) = delete;

    // The service's answer once the job is registered.
    std::optional<api::CreateJobResult> registration_info() const;

    // Uploads the finished archive at `path` on a detached upload thread and waits at most
    // `wait_for` for it, asking `give_up` (when given) every few milliseconds whether to stop
    // waiting. Returns the download key (none when the service gave none). The error is one
    // line: why the upload failed, the time-out with where the registration and the upload
    // stood, or (kind Interrupted) that the wait was given up. A thread that was given up on
    // carries on alone.
    Result<std::optional<std::string>> upload(std::filesystem::path path,
                                              std::chrono::nanoseconds wait_for,
                                              const std::function<bool()>& give_up = {}) const;

    // The service's base URL, as given (it may hold user information: see displayed_service).
    const std::string& base_url() const;

    const std::shared_ptr<JobSessionInner>& inner() const { return inner_; }

  private:
    explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace quorvex::vrk_client
