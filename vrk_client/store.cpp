#include "vrk_client/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "local_report/descriptor_reserve.h"
#include "local_report/report_directory.h"
#include "util/environment.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/utf8.h"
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
        int fd = -1;
        std::string name;
        QUORVEX_TRY_CONTEXT(
            create_in_temporary_directory([&](const std::filesystem::path& directory) {
                name = (directory / "quorvex-report-XXXXXX").native();
                fd = ::mkostemp(name.data(), O_CLOEXEC);
                return fd < 0 ? errno : 0;
            }),
            "Failed to create a temporary file for the report's archive");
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

// Passes the files on to `archiver`, counting those it accepted.
class CountingArchiver final : public vrk_crypt::Archiver {
  public:
    explicit CountingArchiver(vrk_crypt::Archiver& archiver) : archiver_(archiver) {}

    using Archiver::add_file;
    Status add_file(std::string_view path, std::span<const uint8_t> contents) override {
        QUORVEX_TRY(archiver_.add_file(path, contents));
        ++accepted_;
        return {};
    }
    Status finish() override { return archiver_.finish(); }
    size_t accepted() const { return accepted_; }

  private:
    vrk_crypt::Archiver& archiver_;
    size_t accepted_ = 0;
};

// Writes the archive into its temporary file; a write that fails names the file, so that a full
// temporary directory shows as such.
class ArchiveFileWriter final : public vrk_crypt::Writer {
  public:
    explicit ArchiveFileWriter(const TemporaryFile& file) : file_(file.fd()), path_(file.path()) {}
    Status write_all(std::span<const uint8_t> bytes) override {
        return with_context(
            file_.write_all(bytes),
            fmt::format("Failed to write the report's archive {}", shown_path(path_)));
    }
    Status flush() override { return file_.flush(); }

  private:
    vrk_crypt::FdWriter file_;
    const std::string& path_;
};

// Builds the archive into the empty `file`; `handed_over` tells whether `generate` had a file
// accepted (its state may then be spent).
Status build_archive(const TemporaryFile& file, const GenerateReport& generate,
                     const std::string& encryption_key, int level, bool& handed_over) {
    handed_over = false;
    ArchiveFileWriter target(file);
    auto archiver = QUORVEX_TRY(vrk_crypt::ArchiverV1::create(target, encryption_key, level));
    CountingArchiver counting(archiver);
    Status built = generate(counting);
    handed_over = counting.accepted() > 0;
    QUORVEX_TRY(std::move(built));
    return archiver.finish();
}

// Builds the archive at `level`; when that fails before `generate` has handed anything over,
// builds it again at the local level (see store_and_upload_report).
Status build_archive_or_local(const TemporaryFile& file, const GenerateReport& generate,
                              const std::string& encryption_key, int level) {
    bool handed_over = false;
    Status built = build_archive(file, generate, encryption_key, level, handed_over);
    if (built || handed_over || level == vrk_crypt::ArchiverV1::kLocalCompressionLevel) {
        return built;
    }
    log::debug(kLogTarget, "Building the report archive again at the local level: {}",
               built.error().chain());
    // A failed archive writes nothing, but the file starts empty all the same.
    if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) {
        return errno_error("Failed to empty the temporary report file", errno);
    }
    return build_archive(file, generate, encryption_key,
                         vrk_crypt::ArchiverV1::kLocalCompressionLevel, handed_over);
}

std::string page_of(const std::filesystem::path& directory) {
    return shown_path(directory / "index.html");
}

// Unpacks the archive into `requested` (see local_report/report_directory.h); the outcome goes into
// `stored`.
void write_local_copy(int fd, const std::filesystem::path& requested,
                      const std::string& encryption_key, StoredReport& stored) {
    Status written = [&]() -> Status {
        const std::filesystem::path target =
            QUORVEX_TRY(local_report::absolute_output_path(requested));
        QUORVEX_TRY(local_report::write_report_directory(
            target, [&](const std::filesystem::path& stage) -> Status {
                vrk_crypt::FdReader reader(fd);
                QUORVEX_TRY(reader.seek_to(0));
                return vrk_crypt::unpack(encryption_key, reader, stage);
            }));
        stored.written_directory = target;
        return {};
    }();
    if (!written) {
        stored.local_error = std::move(written).error().context(
            fmt::format("Failed to write the report to {}", shown_path(requested)));
    }
}

// "12 seconds", "5 minutes" (rounded up).
std::string spoken_duration(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
    if (seconds < 120) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
    return fmt::format("{} minutes", (seconds + 59) / 60);
}

// The upload's wait: `wait_for`, cut at the deadline of whoever waits for the whole report.
std::chrono::nanoseconds upload_wait(std::chrono::nanoseconds wait_for,
                                     const UploadControl* control) {
    if (control == nullptr || !control->deadline()) return wait_for;
    const auto left = *control->deadline() - UploadControl::Clock::now();
    return std::max(std::chrono::nanoseconds::zero(),
                    std::min(wait_for, std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
}

// Uploads the archive at `path`, after saying so; the outcome goes into `stored`.
std::optional<std::string> upload(const JobSession& session, const std::string& path,
                                  std::chrono::nanoseconds wait_for, UploadControl* control,
                                  StoredReport& stored) {
    stored.service = displayed_service(session.base_url());
    if (control != nullptr && control->abandoned()) {
        stored.upload_error = Error("The upload was abandoned", ErrorKind::Interrupted);
        return std::nullopt;
    }
    const std::chrono::nanoseconds wait = upload_wait(wait_for, control);
    const bool interruptible = control != nullptr && control->interruptible();
    const std::string where =
        stored.written_directory
            ? fmt::format("The report is in {}; uploading it", page_of(*stored.written_directory))
            : std::string("Uploading the report");
    say(fmt::format("=quorvex= {} to {} (this may take up to {}{})\n", where, *stored.service,
                    spoken_duration(wait), interruptible ? "; Ctrl-C abandons the upload" : ""));
    Result<std::optional<std::string>> uploaded =
        session.upload(path, wait, [control] { return control != nullptr && control->given_up(); });
    if (!uploaded) {
        stored.upload_error = std::move(uploaded).error();
        if (stored.upload_abandoned() && control != nullptr && !control->abandoned()) {
            // Given up at the deadline that a later wait set: the program is ending.
            stored.upload_error = Error("The program ended before the upload did");
        }
        return std::nullopt;
    }
    return std::move(*uploaded);
}

}  // namespace

const std::optional<std::filesystem::path>& StoredReport::local_directory() const {
    return std::visit(
        [](const auto& stored) -> const std::optional<std::filesystem::path>& {
            return stored.local_directory;
        },
        value);
}

std::string displayed_service(std::string_view base_url) {
    std::string_view url = base_url;
    url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
    const size_t scheme_end = url.find("://");
    const size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const size_t authority_end = std::min(url.find('/', authority_start), url.size());
    const size_t at = url.rfind('@', authority_end);
    std::string out(url.substr(0, authority_start));
    if (at != std::string_view::npos && at >= authority_start) {
        out += url.substr(at + 1);
    } else {
        out += url.substr(authority_start);
    }
    return utf8_lossy(out);
}

Result<StoredReport> store_and_upload_report(
    const JobSession* session, const GenerateReport& generate, std::chrono::nanoseconds wait_for,
    std::optional<std::filesystem::path> write_to_directory, std::string encryption_key,
    UploadControl* control) {
    // The descriptors held since start-up are for this: a program that used up its own still
    // gets its report.
    local_report::release_reserved_descriptors();
    TemporaryFile file = QUORVEX_TRY(TemporaryFile::create());
    // Without a session the archive never leaves the machine: it is unpacked here and removed,
    // so it is compressed fast (and in little memory) rather than small.
    const int level = session != nullptr ? vrk_crypt::ArchiverV1::kCompressionLevel
                                         : vrk_crypt::ArchiverV1::kLocalCompressionLevel;
    QUORVEX_TRY(build_archive_or_local(file, generate, encryption_key, level));

    StoredReport stored;
    stored.value = StoredReport::LocalOnly{write_to_directory};
    // The local copy first: it never waits for, or depends on, the service.
    if (write_to_directory) {
        write_local_copy(file.fd(), *write_to_directory, encryption_key, stored);
    }
    if (session != nullptr) {
        if (std::optional<std::string> download_key =
                upload(*session, file.path(), wait_for, control, stored)) {
            stored.value = StoredReport::Uploaded{
                std::move(*download_key), std::move(encryption_key), std::move(write_to_directory)};
        }
    }
    return stored;
}

}  // namespace quorvex::vrk_client
