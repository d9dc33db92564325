#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "util/error.h"
#include "vrk_client/job_session.h"
#include "vrk_crypt/archiver.h"

namespace quorvex::vrk_client {

// What became of a job's report.
struct StoredReport {
    // The service holds the archive under `download_key`; `encryption_key` opens it.
    struct Uploaded {
        std::string download_key;
        std::string encryption_key;
        std::optional<std::filesystem::path> local_directory;
    };
    // Nothing (or an empty report without download key) went to the service: there was no
    // session, the upload gave no key, or it failed or was abandoned (`upload_error`).
    struct LocalOnly {
        std::optional<std::filesystem::path> local_directory;
    };

    std::variant<Uploaded, LocalOnly> value;

    // Where the local report is, once written: the directory asked for, or, when that had become
    // something other than an earlier report, the new directory beside it (`kept_beside` says
    // why). Absent when no directory was asked for or the local copy failed.
    std::optional<std::filesystem::path> written_directory;
    std::optional<std::string> kept_beside;
    // What the asked-for directory held when it turned out, as it was being replaced, to be
    // something other than an earlier report, and could not be put back: it is here, untouched.
    std::optional<std::filesystem::path> displaced;
    // Why the local copy failed: nothing of it is on disk.
    std::optional<Error> local_error;
    // Why a session's upload failed; kind Interrupted when it was abandoned.
    std::optional<Error> upload_error;
    // The report service, as it may be shown, when there was a session.
    std::optional<std::string> service;

    // The directory the report was asked to be written to, whether or not that worked.
    const std::optional<std::filesystem::path>& local_directory() const;
    bool upload_abandoned() const {
        return upload_error && upload_error->kind() == ErrorKind::Interrupted;
    }
};

// Shared by the thread that stores a report and the one that waits for it: the waiting thread
// can abandon the upload (when its user interrupts the wait) and learns when the upload has
// begun, that is when the local report is in place and only the service is waited for.
class UploadControl {
  public:
    using Clock = std::chrono::steady_clock;

    // The waiting thread waits until `deadline` at most: the upload is given up by then.
    // `interruptible`: its user can interrupt the wait (Ctrl-C), which abandons the upload.
    explicit UploadControl(std::optional<Clock::time_point> deadline = std::nullopt,
                           bool interruptible = false)
        : deadline_(deadline), interruptible_(interruptible) {}

    std::optional<Clock::time_point> deadline() const { return deadline_; }
    bool interruptible() const { return interruptible_; }

    // The upload is not started, or no longer waited for.
    void abandon() { abandoned_.store(true, std::memory_order_release); }
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

    // Set by the store step when it starts the upload, with the message that tells the user
    // that it was abandoned (and where the local report is).
    void set_uploading(std::string abandoned_notice) {
        notice_ = std::move(abandoned_notice);
        uploading_.store(true, std::memory_order_release);
    }
    bool uploading() const { return uploading_.load(std::memory_order_acquire); }
    // The notice; read only once `uploading()` is true.
    const std::string& abandoned_notice() const { return notice_; }

    // True for the first caller only: the one that tells the user what became of the report,
    // either the waiting thread (the upload was abandoned) or the thread that stored the report
    // (its outcome, once the upload has ended). The other says nothing.
    bool claim_outcome() { return !outcome_claimed_.exchange(true, std::memory_order_acq_rel); }

  private:
    const std::optional<Clock::time_point> deadline_;
    const bool interruptible_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> uploading_{false};
    std::atomic<bool> outcome_claimed_{false};
    std::string notice_;
};

// Writes the report files into an archive.
using GenerateReport = std::function<Status(vrk_crypt::Archiver&)>;

// Builds the encrypted report archive in a temporary file (`generate` writes the files into it),
// writes the local copy into `write_to_directory` when that is given (first, so that it never
// depends on the service), then uploads the archive through `session` when there is one,
// waiting at most `wait_for` (and never past the control's deadline). Before the upload it says
// on standard error that the upload is in progress, to which service and for how long at most.
//
// An archive for a session is compressed small, which takes a large compressor. When that fails
// before `generate` has handed over its first file (the compressor could not get its memory),
// the archive is built again as one that stays local is, fast and in little memory, and that
// one is written and uploaded: `generate` is only called again when the first call has handed
// over nothing, since what it writes may be taken from the job as it goes.
//
// Only an error of the archive or of `generate` is returned: nothing was stored then. A failed
// local copy or upload is in the result (`local_error`, `upload_error`); each leaves the other
// as it was. The temporary file is removed on every return.
Result<StoredReport> store_and_upload_report(
    const JobSession* session, const GenerateReport& generate, std::chrono::nanoseconds wait_for,
    std::optional<std::filesystem::path> write_to_directory, std::string encryption_key,
    UploadControl* control = nullptr);

// The base URL as it may be shown: without user information, query or fragment.
std::string displayed_service(std::string_view base_url);

}  // namespace quorvex::vrk_client
