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

#include "local_report/descriptor_reserve.h"
#include "local_report/directory_access.h"
#include "local_report/report_directory.h"
#include "util/environment.h"
#include "util/fd.h"
#include "util/utf8.h"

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

// The variable through which a socket directory can be handed to a process on purpose.
constexpr const char* IPC_DIRECTORY_VARIABLE = "__QUORVEX_IPC_DIRECTORY";

// The socket directory of the configuration that CONFIGURATION holds (the process's own, or the
// first process's in a child), copied when it was loaded and never freed: a forked child reads
// it after its configuration cell has been overwritten.
constinit const std::filesystem::path* LOADED_CHANNEL_DIRECTORY = nullptr;
// Set in a forked child by reinitialize_for_forked_child, taken by its next load.
constinit const std::filesystem::path* INHERITED_CHANNEL_DIRECTORY = nullptr;

const std::filesystem::path& channel_directory(const Configuration& configuration) {
    if (const ChildProcess* child = configuration.child()) return child->ipc_directory;
    return configuration.parent()->ipc_tempdir.path();
}

}  // namespace

bool names_report_service(std::string_view url) {
    return !url.empty() && url != DEFAULT_SERVER_URL;
}

namespace {

// Tries at a directory that another run makes or removes at the same moment.
constexpr int kProbeAttempts = 10;

// One look at the output directory `output` (shown as `shown`): whether it is ready; not when it
// went missing while it was looked at (another run's probe removed it), to look again.
Result<bool> probe_output_directory(const std::filesystem::path& output, const std::string& shown) {
    // Every message says why, in its one line: the configuration error shows only that line.
    const auto because = [](std::string what, int code) {
        return errno_error(std::move(what), code);
    };
    struct stat status;
    if (::lstat(output.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return because(fmt::format("Couldn't check if output directory {} exists", shown),
                           errno);
        }
        // Missing: its parents are made now and stay, unless the directory itself cannot be
        // made; it comes with the report, so it is made once to see that it can be, and removed
        // again.
        const Result<std::vector<std::filesystem::path>> made =
            local_report::make_directories(output.parent_path());
        if (!made) {
            return because(fmt::format("Could not create output directory {}", shown),
                           made.error().os_error());
        }
        if (::mkdir(output.c_str(), 0777) != 0) {
            // Made by another run just now: a directory like any other.
            if (errno == EEXIST) return false;
            const int code = errno;
            local_report::remove_made_directories(*made);
            return because(fmt::format("Could not create output directory {}", shown), code);
        }
        // Another run may be writing into it already: then it stays.
        if (::rmdir(output.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
            errno != ENOENT) {
            return because(fmt::format("Couldn't clean up output directory {}", shown), errno);
        }
        return true;
    }
    // A link to a directory stands for that directory; one that leads nowhere would have the
    // report made wherever it points once something appears there.
    if (S_ISLNK(status.st_mode) && ::stat(output.c_str(), &status) != 0) {
        return because(
            fmt::format("Output directory {} is a symbolic link that leads nowhere usable", shown),
            errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return because(fmt::format("Output directory {} is not writable", shown), ENOTDIR);
    }
    // The report is staged in a new directory inside this one: try making one.
    std::string probe = (output / ".quorvex-probe-XXXXXX").native();
    if (::mkdtemp(probe.data()) == nullptr) {
        if (errno == ENOENT) return false;
        return because(fmt::format("Output directory {} is not writable", shown), errno);
    }
    if (::rmdir(probe.c_str()) != 0) {
        return because(fmt::format("Couldn't clean up output directory {}", shown), errno);
    }
    if (Status free = local_report::check_report_files(output); !free) {
        if (free.error().kind() == ErrorKind::NotFound) return false;
        if (free.error().kind() == ErrorKind::TimedOut) {
            return make_error("Output directory {} is in use: {}", shown, free.error().outermost());
        }
        return make_error(
            "Output directory {} cannot take the report: {}; a report only replaces files that "
            "an earlier report wrote and nobody changed since, so move that file away or name "
            "another directory",
            shown, free.error().outermost());
    }
    return true;
}

}  // namespace

Result<std::filesystem::path> prepare_output_directory(const std::filesystem::path& path) {
    if (path.empty()) {
        return make_error("The output directory is an empty path: name a directory for the report");
    }
    const std::filesystem::path output = QUORVEX_TRY_CONTEXT(
        local_report::absolute_output_path(path),
        fmt::format("Couldn't check if output directory {} exists", shown_path(path)));
    const std::string shown = shown_path(output);
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        if (QUORVEX_TRY(probe_output_directory(output, shown))) {
            // What writing the report needs at the end is held from now on.
            local_report::reserve_descriptors();
            return output;
        }
    }
    return make_error("Output directory {} kept appearing and disappearing while it was checked",
                      shown);
}

Result<TemporaryDirectory> TemporaryDirectory::create() {
    // mkdtemp picks a unique name and creates the directory with mode 0700. Forked children
    // inherit its path, absolute so that it holds whatever their working directory.
    std::string made;
    QUORVEX_TRY(create_in_temporary_directory([&](const std::filesystem::path& base) {
        std::string name = (base / "quorvex-XXXXXX").native();
        if (::mkdtemp(name.data()) == nullptr) return errno;
        made = std::move(name);
        return 0;
    }));
    return TemporaryDirectory(std::filesystem::path(std::move(made)));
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
    if (const std::filesystem::path* inherited =
            std::exchange(INHERITED_CHANNEL_DIRECTORY, nullptr)) {
        // A forked child: its environment is its program's, as the fork left it.
        settings.ipc_directory = *inherited;
        return settings;
    }
    if (std::optional<std::string> directory = read_environment_variable(IPC_DIRECTORY_VARIABLE)) {
        settings.ipc_directory = std::filesystem::path(std::move(*directory));
    }
    // The programs that this process starts see the environment without it: each is a tree of
    // its own (a forked child learns the directory from memory).
    if (std::getenv(IPC_DIRECTORY_VARIABLE) != nullptr) ::unsetenv(IPC_DIRECTORY_VARIABLE);
    return settings;
}

Result<ParentSettings> load_parent(CommonSettings&& common) {
    // Taken where Python's tempfile would make it; the error says why no place would do.
    TemporaryDirectory tempdir = QUORVEX_TRY(TemporaryDirectory::create());

    // A path is bytes: one that is not UTF-8 is taken as it is.
    std::optional<std::filesystem::path> output_path;
    if (const char* value = std::getenv("QUORVEX_OUTPUT_PATH")) output_path.emplace(value);
    const bool open_browser = read_environment_variable("QUORVEX_OPEN_BROWSER") == "yes";

    // Made absolute now, so that a program that changes its working directory still gets its
    // report where it was asked for. On failure `tempdir` goes out of scope and the directory is
    // removed again.
    if (output_path) output_path = QUORVEX_TRY(prepare_output_directory(*output_path));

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
    say(fmt::format("Quorvex configuration error, exiting!\n{}\n", error.outermost()));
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
    LOADED_CHANNEL_DIRECTORY = new std::filesystem::path(channel_directory(*loaded));
    return std::move(*loaded);
}

QUORVEX_DEFINE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION, initialize_configuration);

void reinitialize_for_forked_child() noexcept {
    INHERITED_CHANNEL_DIRECTORY = LOADED_CHANNEL_DIRECTORY;
    reinitialize_CONFIGURATION_static();
}

}  // namespace quorvex::configuration
