#include "configuration/configuration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "util/environment.h"
#include "util/fd.h"

namespace quorvex::configuration {

namespace {

// What every process reads, whatever its role (steps that come before the role is known).
struct CommonSettings {
    bool trace = false;
    std::string server_url;
    bool generate_report = true;
    std::optional<std::string> job_id;
    // Present in a child.
    std::optional<std::filesystem::path> ipc_directory;
};

struct ParentSettings {
    Parent parent;
    bool open_browser = false;
};

// An error that is the system's own text for `code`: "Permission denied (os error 13)".
Error system_error(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, code), error_kind_from_errno(code), code);
}

Error system_error(const std::error_code& code) { return system_error(code.value()); }

void set_variable(const char* name, const std::string& value) {
    // Only fails for an invalid name or without memory; neither can be handled here.
    ::setenv(name, value.c_str(), 1);
}

// Creates a file for writing in `directory` that did not exist before, so that the probe never
// truncates or removes a file it did not create: ".test" when that name is free, otherwise a
// unique ".test.XXXXXX". Returns the file's path; the file is closed.
Result<std::filesystem::path> create_probe_file(const std::filesystem::path& directory) {
    std::filesystem::path path = directory / ".test";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        path = directory / ".test.XXXXXX";
        std::string name = path.native();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        path = std::move(name);
    }
    if (fd < 0) return std::unexpected(system_error(errno));
    ::close(fd);
    return path;
}

// Checks at start-up that the output directory can be written, so that a job does not find out
// only when its report is done. Leaves the directory as it was.
Status probe_output_directory(const std::filesystem::path& output) {
    const std::string shown = output.string();
    // Only a missing path is an answer of "no". std::filesystem::exists also says "no" when a
    // parent is not a directory (ENOTDIR), where the check itself has failed.
    struct stat status;
    const bool exists = ::stat(output.c_str(), &status) == 0;
    const int stat_error = exists ? 0 : errno;
    if (!exists && stat_error != ENOENT) {
        return std::unexpected(
            system_error(stat_error)
                .context(fmt::format("Couldn't check if output directory {} exists", shown)));
    }
    std::error_code code;
    if (exists) {
        Result<std::filesystem::path> probe = create_probe_file(output);
        if (!probe) {
            return std::unexpected(
                std::move(probe.error())
                    .context(fmt::format("Output directory {} is not writable", shown)));
        }
        if (::unlink(probe->c_str()) != 0) {
            return std::unexpected(
                system_error(errno).context("Couldn't delete test file in output directory?!"));
        }
        return {};
    }
    std::filesystem::create_directories(output, code);
    if (code) {
        return std::unexpected(
            system_error(code).context(fmt::format("Could not create output directory {}", shown)));
    }
    // Only the last component goes again; parents created above stay. A name that ends in "."
    // or a separator names the component before it ("out/." is "out"), which rmdir would refuse.
    std::filesystem::path created = output;
    while (created.has_relative_path() &&
           (created.filename() == "." || created.filename().empty())) {
        created = created.parent_path();
    }
    std::filesystem::remove(created, code);
    if (code) {
        return std::unexpected(system_error(code).context("Couldn't clean up output directory"));
    }
    return {};
}

}  // namespace

Result<TemporaryDirectory> TemporaryDirectory::create() {
    // The system's temporary directory is a platform setting, taken as the bytes it is.
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    // Descendants find the directory through its exported path, whatever their working
    // directory; a relative TMPDIR is made absolute here.
    if (base.is_relative()) {
        std::error_code code;
        std::filesystem::path absolute = std::filesystem::absolute(base, code);
        if (!code) base = std::move(absolute);
    }
    std::string name = (base / "quorvex-XXXXXX").native();
    // mkdtemp picks a unique name and creates the directory with mode 0700.
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(system_error(errno));
    return TemporaryDirectory(std::filesystem::path(std::move(name)));
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

void TemporaryDirectory::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

namespace {

CommonSettings read_common_settings() {
    CommonSettings settings;
    settings.trace = read_environment_variable("QUORVEX_TRACE") == "1";
    settings.server_url =
        read_environment_variable("QUORVEX_SERVER").value_or(std::string(DEFAULT_SERVER_URL));
    settings.generate_report = read_environment_variable("QUORVEX_NO_REPORT") != "1";
    settings.job_id = read_environment_variable("QUORVEX_JOB_ID");
    // Programs that this process starts inherit it; nothing here reads it back.
    set_variable("QUORVEX_MODE", "process");
    if (std::optional<std::string> directory =
            read_environment_variable("__QUORVEX_IPC_DIRECTORY")) {
        settings.ipc_directory = std::filesystem::path(std::move(*directory));
    }
    return settings;
}

Result<ParentSettings> load_parent(CommonSettings&& common) {
    // The platform's error is the whole message here.
    TemporaryDirectory tempdir = QUORVEX_TRY(TemporaryDirectory::create());
    set_variable("__QUORVEX_IPC_DIRECTORY", tempdir.path().native());

    std::optional<std::filesystem::path> output_path;
    if (std::optional<std::string> value = read_environment_variable("QUORVEX_OUTPUT_PATH")) {
        output_path = std::filesystem::path(std::move(*value));
    }
    const bool open_browser = read_environment_variable("QUORVEX_OPEN_BROWSER") == "yes";

    // On failure `tempdir` goes out of scope and the directory is removed again; the
    // environment keeps the changes made above.
    if (output_path) QUORVEX_TRY(probe_output_directory(*output_path));

    return ParentSettings{
        .parent =
            Parent{
                .output_path = std::move(output_path),
                .generate_report = common.generate_report,
                .server_url = std::move(common.server_url),
                .job_id = std::move(common.job_id),
                .ipc_tempdir = std::move(tempdir),
            },
        .open_browser = open_browser,
    };
}

[[noreturn]] void exit_with_configuration_error(const Error& error) {
    write_all(STDERR_FILENO,
              fmt::format("Quorvex configuration error, exiting!\n{}\n", error.outermost()));
    std::exit(1);
}

}  // namespace

Result<Configuration> Configuration::load() {
    CommonSettings common = read_common_settings();
    if (common.ipc_directory) {
        // A child keeps only `trace` of the settings read so far.
        return Configuration{
            .trace = common.trace,
            .mode = ChildProcess{.ipc_directory = std::move(*common.ipc_directory)},
            .open_browser = false,
        };
    }
    const bool trace = common.trace;
    ParentSettings settings = QUORVEX_TRY(load_parent(std::move(common)));
    return Configuration{
        .trace = trace,
        .mode = std::move(settings.parent),
        .open_browser = settings.open_browser,
    };
}

Configuration initialize_configuration() {
    Result<Configuration> loaded = Configuration::load();
    if (!loaded) exit_with_configuration_error(loaded.error());
    return std::move(*loaded);
}

QUORVEX_DEFINE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION, initialize_configuration);

}  // namespace quorvex::configuration
