#pragma once

// The process configuration: read once from the environment, it decides the process's role.
//
// A child forked without exec from a profiled process is a child of that tree: it knows the
// first process's socket directory from the configuration it inherited in memory (see
// reinitialize_for_forked_child). Any other process is the first profiled process of its tree
// (a parent): it creates the temporary directory for its inter-process socket and checks its
// output directory. A process whose environment names a directory in __QUORVEX_IPC_DIRECTORY is
// made a child of whatever listens there (a hand-over that tests and tools make on purpose).
//
// The environment stays the user's: nothing is written to it, and __QUORVEX_IPC_DIRECTORY is
// removed once read, so the programs that a profiled process starts (a profiled run among them)
// never take themselves for children of this tree.
//
// Plain settings only: the channel that carries a child's commands belongs to the state-thread
// handle (tracker/state_thread.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/error.h"
#include "util/safe_lazy.h"

namespace quorvex::configuration {

// The base URL of the report service when QUORVEX_SERVER is not set. It names no service: a
// job with this URL (or an empty one) registers nowhere and uploads nothing.
inline constexpr std::string_view DEFAULT_SERVER_URL = "https://reports.quorvex.invalid";

// True when `url` names a report service: anything but the default and the empty text.
bool names_report_service(std::string_view url);

// Checks, before a job runs, that a report can be written to the output directory `path`, and
// returns the path made absolute (against the current working directory) and normalised. The
// report is written inside the directory (see local_report/report_directory.h): an existing one
// must be a directory (a link to one will do) in which a new directory can be made, and must not
// hold a file that a report could write over unless an earlier report wrote it as it is now;
// files of the user's beside them are fine. A missing one is made once to see that it can be, and
// removed again; its missing parents are made and stay, unless it cannot be made. A directory that
// another run makes or removes meanwhile is not an error. An empty path is refused. Each refusal is
// one message that names the path and says why ("Output directory /a/b is not writable: Permission
// denied (os error 13)"). Leaves the directory as it was, and holds from then on the descriptors
// that writing the report needs (local_report/descriptor_reserve.h).
Result<std::filesystem::path> prepare_output_directory(const std::filesystem::path& path);

// A directory created with mode 0700 and a unique name in the system's temporary directory,
// chosen as Python's `tempfile` chooses it (TMPDIR when it can be used, else the next of its
// candidates). Dropping it removes the directory and everything in it.
class TemporaryDirectory {
  public:
    // Failure: no candidate could take it; the message says why for each, TMPDIR first.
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
    // Local report directory of the job that the single-job mode starts: absolute, and checked
    // by prepare_output_directory at load.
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

// A descendant of a profiled process.
struct ChildProcess {
    // The first process's socket directory; "memory.sock" is inside.
    std::filesystem::path ipc_directory;
};

using Mode = std::variant<Parent, ChildProcess>;

struct Configuration {
    // Print every command that the state thread runs to standard output.
    bool trace = false;
    Mode mode;
    // Open the local report page in a web browser when a job's report is done; false in a child.
    bool open_browser = false;

    // Reads the environment (and removes __QUORVEX_IPC_DIRECTORY from it), creates the parent's
    // temporary directory and probes the output directory. In a forked child (after
    // reinitialize_for_forked_child) the first process's directory comes from memory.
    static Result<Configuration> load();

    bool is_child() const { return std::holds_alternative<ChildProcess>(mode); }
    const Parent* parent() const { return std::get_if<Parent>(&mode); }
    Parent* parent() { return std::get_if<Parent>(&mode); }
    ChildProcess* child() { return std::get_if<ChildProcess>(&mode); }
    const ChildProcess* child() const { return std::get_if<ChildProcess>(&mode); }
};

// The initialiser of the configuration static: loads the configuration or, when that fails,
// writes "Quorvex configuration error, exiting!" and the error's outermost message to standard
// error and ends the process with status 1.
Configuration initialize_configuration();

// The process configuration, loaded on first access. A forked child puts it back and loads its
// own.
QUORVEX_DECLARE_SAFE_LAZY_STATIC(Configuration, CONFIGURATION);

// In a child forked without exec, in its only thread, in place of
// reinitialize_CONFIGURATION_static: puts the configuration back to never loaded, and keeps the
// socket directory of the one it had (the first process's) for the child's own load, which then
// makes it a child of the same first process. No allocation, no lock.
void reinitialize_for_forked_child() noexcept;

}  // namespace quorvex::configuration
