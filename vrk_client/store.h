#pragma once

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
    // Nothing (or an empty report without download key) went to the service.
    struct LocalOnly {
        std::optional<std::filesystem::path> local_directory;
    };

    std::variant<Uploaded, LocalOnly> value;

    // The directory the report was asked to be written to, whether or not that worked.
    const std::optional<std::filesystem::path>& local_directory() const;
};

// Writes the report files into an archive.
using GenerateReport = std::function<Status(vrk_crypt::Archiver&)>;

// Builds the encrypted report archive in a temporary file (`generate` writes the files into it),
// uploads it through `session` when there is one, waiting at most `wait_for`, and unpacks it
// into `write_to_directory` when that is given. An error of the archive, of `generate` or of the
// upload is returned and nothing is written locally; a failure to write the local copy is only
// logged. The temporary file is removed on every return.
Result<StoredReport> store_and_upload_report(
    const JobSession* session, const GenerateReport& generate, std::chrono::nanoseconds wait_for,
    std::optional<std::filesystem::path> write_to_directory, std::string encryption_key);

}  // namespace quorvex::vrk_client
