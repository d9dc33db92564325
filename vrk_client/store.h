#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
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

    // Where the local report is, once written: the directory asked for. Absent when no
    // directory was asked for or the local copy failed.
    std::optional<std::filesystem::path> written_directory;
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

// Shared by the thread that stores a report and the ones that wait for it: they can abandon the
// upload (when their user interrupts the wait), and, where the program is ending, bound it.
class UploadControl {
  public:
    using Clock = std::chrono::steady_clock;

    // `deadline`: the upload ends by then (the program ends after the wait); without one the
    // upload has its own wait, counted from when it starts. `interruptible`: the wait can be
    // interrupted (Ctrl-C), which abandons the upload.
    explicit UploadControl(std::optional<Clock::time_point> deadline = std::nullopt,
                           bool interruptible = false)
        : deadline_(deadline ? deadline->time_since_epoch().count() : kNone),
          interruptible_(interruptible) {}

    std::optional<Clock::time_point> deadline() const {
        const Clock::rep at = deadline_.load(std::memory_order_acquire);
        if (at == kNone) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }
    // The upload ends by `at` at the latest from now on, also one that is under way (the program
    // ends after a wait that began later).
    void end_by(Clock::time_point at) {
        const Clock::rep wanted = at.time_since_epoch().count();
        Clock::rep current = deadline_.load(std::memory_order_acquire);
        while (wanted < current &&
               !deadline_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
        }
    }
    bool interruptible() const { return interruptible_; }

    // The upload is not started, or no longer waited for.
    void abandon() { abandoned_.store(true, std::memory_order_release); }
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    // Abandoned, or past the deadline: the upload is given up.
    bool given_up() const {
        const std::optional<Clock::time_point> at = deadline();
        return abandoned() || (at && Clock::now() >= *at);
    }

  private:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

    std::atomic<Clock::rep> deadline_;
    const bool interruptible_;
    std::atomic<bool> abandoned_{false};
};

// Writes the report files into an archive.
using GenerateReport = std::function<Status(vrk_crypt::Archiver&)>;

// Builds the encrypted report archive in a temporary file (`generate` writes the files into it),
// writes the local copy into `write_to_directory` when that is given (first, so that it never
// depends on the service; see local_report/report_directory.h), then uploads the archive through
// `session` when there is one, waiting at most `wait_for` from when the upload starts (and never
// past the control's deadline). Before the upload it says on standard error that the upload is in
// progress, to which service and for how long at most. It starts by freeing the descriptors
// reserved for it at start-up (local_report/descriptor_reserve.h).
//
// An archive for a session is compressed small, which takes a large compressor. When that fails
// before `generate` has handed over its first file (the compressor could not get its memory),
// the archive is built again as one that stays local is, fast and in little memory, and that
// one is written and uploaded: `generate` is only called again when the first call has handed
// over nothing, since what it writes may be taken from the job as it goes.
//
// Only an error of the archive or of `generate` is returned: nothing was stored then. A failed
// local copy or upload is in the result (`local_error`, `upload_error`); each leaves the other
// as it was. The temporary file, made in the temporary directory that Python's `tempfile` would
// choose, is removed on every return.
Result<StoredReport> store_and_upload_report(
    const JobSession* session, const GenerateReport& generate, std::chrono::nanoseconds wait_for,
    std::optional<std::filesystem::path> write_to_directory, std::string encryption_key,
    UploadControl* control = nullptr);

// The base URL as it may be shown: without user information, query or fragment.
std::string displayed_service(std::string_view base_url);

}  // namespace quorvex::vrk_client
