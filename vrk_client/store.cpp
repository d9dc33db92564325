#include "vrk_client/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fd.h"
#include "util/log.h"
#include "vrk_crypt/archiver_v1.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/unpack.h"

namespace quorvex::vrk_client {
namespace {

constexpr std::string_view kLogTarget = "vrk_client";

// A new file in the system's temporary directory, closed and removed with this object.
class TemporaryFile {
  public:
    static Result<TemporaryFile> create() {
        std::error_code ec;
        std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
        if (ec) {
            return std::unexpected(
                Error(fmt::format("Failed to find the temporary directory: {}", ec.message()),
                      error_kind_from_errno(ec.value()), ec.value()));
        }
        std::string name = (directory / "quorvex-report-XXXXXX").string();
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(Error::from_errno(
                fmt::format("Failed to create a temporary file in {}", directory.string()), errno));
        }
        return TemporaryFile(fd, std::move(name));
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
        other.path_.clear();
    }
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

  private:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

Status build_archive(int fd, const GenerateReport& generate, const std::string& encryption_key) {
    vrk_crypt::FdWriter target(fd);
    auto archiver = QUORVEX_TRY(vrk_crypt::ArchiverV1::create(target, encryption_key));
    QUORVEX_TRY(generate(archiver));
    return archiver.finish();
}

void write_local_copy(int fd, const std::filesystem::path& directory,
                      const std::string& encryption_key) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) log::error(kLogTarget, "Failed to create report directory: {}", ec.message());

    vrk_crypt::FdReader reader(fd);
    Status written = reader.seek_to(0);
    if (written) written = vrk_crypt::unpack(encryption_key, reader, directory);
    if (!written)
        log::error(kLogTarget, "Failed to write report to disk: {}", written.error().chain());
}

}  // namespace

const std::optional<std::filesystem::path>& StoredReport::local_directory() const {
    return std::visit(
        [](const auto& stored) -> const std::optional<std::filesystem::path>& {
            return stored.local_directory;
        },
        value);
}

Result<StoredReport> store_and_upload_report(
    const JobSession* session, const GenerateReport& generate, std::chrono::nanoseconds wait_for,
    std::optional<std::filesystem::path> write_to_directory, std::string encryption_key) {
    TemporaryFile file = QUORVEX_TRY(TemporaryFile::create());
    QUORVEX_TRY(build_archive(file.fd(), generate, encryption_key));

    std::optional<std::string> download_key;
    if (session != nullptr) {
        download_key = QUORVEX_TRY(session->upload(file.path(), wait_for));
    }

    if (write_to_directory) write_local_copy(file.fd(), *write_to_directory, encryption_key);

    if (download_key) {
        return StoredReport{StoredReport::Uploaded{
            std::move(*download_key), std::move(encryption_key), std::move(write_to_directory)}};
    }
    return StoredReport{StoredReport::LocalOnly{std::move(write_to_directory)}};
}

}  // namespace quorvex::vrk_client
