#pragma once

// The process configuration: read once from the environment, it decides the process's role.
//
// A process that inherits __QUORVEX_IPC_DIRECTORY is a child of an already profiled process; it
// gets the channel that carries its tracking commands to that process. Any other process is the
// first profiled process of its tree (a parent): it creates the temporary directory for its
// inter-process socket, exports its path for its descendants and checks its output directory.
//
// The configuration is generic over the command type of the child's channel, so that this header
// needs nothing of the commands (which in turn need the configuration). The process uses
// `Configuration` = BasicConfiguration<memory::api::TrackingCommandEnum>; tests instantiate it
// over a command type of their own. `CONFIGURATION` is declared here and defined once, in the
// source file that defines TrackingCommandEnum, as
//
//     QUORVEX_DEFINE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION,
//                                     initialize_configuration<memory::api::TrackingCommandEnum>);
//
// (inside namespace quorvex). Only creating the child's channel needs the complete command type;
// holding, moving and reading the configuration do not.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/channel.h"
#include "util/error.h"
#include "util/safe_lazy.h"

namespace quorvex::memory::api {
class TrackingCommandEnum;
}

namespace quorvex {

// The base URL of the report service when QUORVEX_SERVER is not set.
inline constexpr std::string_view DEFAULT_SERVER_URL = "https://reports.quorvex.invalid";

// A directory created under the system's temporary directory (TMPDIR, else /tmp) with mode 0700
// and a unique name. Dropping it removes the directory and everything in it.
class TemporaryDirectory {
  public:
    // Failure: the system's error text alone, e.g. "No such file or directory (os error 2)".
    static Result<TemporaryDirectory> create();

    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

// The first profiled process of a tree.
struct Parent {
    // Local report directory of the job that the single-job mode starts.
    std::optional<std::filesystem::path> output_path;
    // Whether finishing a job produces a report.
    bool generate_report = true;
    // Base URL of the report service.
    std::string server_url;
    // Job id of the job that the single-job mode starts.
    std::optional<std::string> job_id;
    // Holds the parent's socket "memory.sock". The configuration is never dropped, so in practice
    // the directory outlives the process.
    TemporaryDirectory ipc_tempdir;
};

// The slot that holds the child's sending end until the sending handle takes it out, once.
template <class Command>
class SenderSlot {
  public:
    explicit SenderSlot(channel::Sender<Command> sender) : sender_(std::move(sender)) {}

    // The sending end, the first time; nothing afterwards.
    std::optional<channel::Sender<Command>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sender_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<channel::Sender<Command>> sender_;
};

// A descendant of a profiled process.
template <class Command>
struct BasicChildProcess {
    // The parent's socket directory (from __QUORVEX_IPC_DIRECTORY); "memory.sock" is inside.
    std::filesystem::path ipc_directory;
    // Read by the child's channel thread, which forwards each command to the parent.
    channel::Receiver<Command> receiver;
    // Set by the channel thread when its connection has ended.
    std::shared_ptr<std::atomic<bool>> done;
    // Every tracking command of the child enters the channel through this sending end. (Behind a
    // pointer so that the configuration stays movable.)
    std::unique_ptr<SenderSlot<Command>> sender;
};

template <class Command>
using BasicMode = std::variant<Parent, BasicChildProcess<Command>>;

template <class Command>
struct BasicConfiguration {
    // Print every command that the state thread runs to standard output.
    bool trace = false;
    BasicMode<Command> mode;
    // Open the local report page in a web browser when a job's report is done; false in a child.
    bool open_browser = false;

    // Reads the environment (and sets QUORVEX_MODE, and in a parent __QUORVEX_IPC_DIRECTORY),
    // creates the parent's temporary directory and probes the output directory.
    static Result<BasicConfiguration> load();

    bool is_child() const { return std::holds_alternative<BasicChildProcess<Command>>(mode); }
    const Parent* parent() const { return std::get_if<Parent>(&mode); }
    Parent* parent() { return std::get_if<Parent>(&mode); }
    BasicChildProcess<Command>* child() { return std::get_if<BasicChildProcess<Command>>(&mode); }
    const BasicChildProcess<Command>* child() const {
        return std::get_if<BasicChildProcess<Command>>(&mode);
    }
};

namespace configuration_detail {

// What every process reads, whatever its role (steps that come before the role is known).
struct CommonSettings {
    bool trace = false;
    std::string server_url;
    bool generate_report = true;
    std::optional<std::string> job_id;
    // Present in a child.
    std::optional<std::filesystem::path> ipc_directory;
};

CommonSettings read_common_settings();

struct ParentSettings {
    Parent parent;
    bool open_browser = false;
};

Result<ParentSettings> load_parent(CommonSettings&& common);

[[noreturn]] void exit_with_configuration_error(const Error& error);

}  // namespace configuration_detail

template <class Command>
Result<BasicConfiguration<Command>> BasicConfiguration<Command>::load() {
    configuration_detail::CommonSettings common = configuration_detail::read_common_settings();
    if (common.ipc_directory) {
        // A child keeps only `trace` of the settings read so far.
        auto [sender, receiver] = channel::unbounded<Command>();
        return BasicConfiguration{
            .trace = common.trace,
            .mode =
                BasicChildProcess<Command>{
                    .ipc_directory = std::move(*common.ipc_directory),
                    .receiver = std::move(receiver),
                    .done = std::make_shared<std::atomic<bool>>(false),
                    .sender = std::make_unique<SenderSlot<Command>>(std::move(sender)),
                },
            .open_browser = false,
        };
    }
    const bool trace = common.trace;
    configuration_detail::ParentSettings settings =
        QUORVEX_TRY(configuration_detail::load_parent(std::move(common)));
    return BasicConfiguration{
        .trace = trace,
        .mode = std::move(settings.parent),
        .open_browser = settings.open_browser,
    };
}

// The initialiser of the configuration static: loads the configuration or, when that fails,
// writes "Quorvex configuration error, exiting!" and the error's outermost message to standard
// error and ends the process with status 1.
template <class Command>
BasicConfiguration<Command> initialize_configuration() {
    Result<BasicConfiguration<Command>> loaded = BasicConfiguration<Command>::load();
    if (!loaded) configuration_detail::exit_with_configuration_error(loaded.error());
    return std::move(*loaded);
}

using Configuration = BasicConfiguration<memory::api::TrackingCommandEnum>;
using Mode = BasicMode<memory::api::TrackingCommandEnum>;
using ChildProcess = BasicChildProcess<memory::api::TrackingCommandEnum>;

// The process configuration, loaded on first access (see the top of this file for where it is
// defined). A forked child puts it back and loads its own.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION);

}  // namespace quorvex
