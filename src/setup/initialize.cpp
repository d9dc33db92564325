#include "setup/initialize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "allocator/allocation.h"
#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "ipc/child.h"
#include "ipc/framing.h"
#include "ipc/parent.h"
#include "jobs/job.h"
#include "jobs/jobs_module.h"
#include "memory/function_locations.h"
#include "python/binding.h"
#include "python/display_names.h"
#include "python/eval_hook.h"
#include "python/objects.h"
#include "python/python_version.h"
#include "report/system_info.h"
#include "setup/child_ipc_module.h"
#include "setup/fork.h"
#include "setup/last_thread.h"
#include "threads/native_thread.h"
#include "tracker/broken_state.h"
#include "tracker/child_channel.h"
#include "tracker/state_thread.h"
#include "util/log.h"
#include "util/panic.h"

namespace quorvex::setup {

namespace {

using allocator::prevent_tracking;
using configuration::ChildProcess;
using configuration::CONFIGURATION;
using configuration::Configuration;
using configuration::Parent;

// Set by the launcher (python/quorvex/launcher.py) across its re-execution.
constexpr const char* LAUNCHER_COMMAND_LINE = "__QUORVEX_COMMAND_LINE";

// Set once the process's logger is set up; never reset (a forked child inherits it).
constinit std::atomic<bool> LOGGER_INSTALLED{false};

// The logger writes to standard error with microsecond timestamps, at warning level unless
// QUORVEX_LOG says otherwise; setting it up reads that variable now, once. A second set-up in the
// same process is an error, as a second initialisation is.
void install_logger() {
    if (LOGGER_INSTALLED.exchange(true, std::memory_order_acq_rel)) {
        panic("The logger is already installed: Quorvex was initialized twice");
    }
    (void)log::max_level();
}

// Whether an entry of a preload list names this library: by the name the dynamic loader opened
// it under, or as the same file under another name.
bool names_this_library(const std::string& entry, const char* own_name, const struct stat* own) {
    if (own_name != nullptr && entry == own_name) return true;
    struct stat file {};
    return own != nullptr && entry.find('/') != std::string::npos &&
           ::stat(entry.c_str(), &file) == 0 && file.st_dev == own->st_dev &&
           file.st_ino == own->st_ino;
}

// Programs that the process starts from now on are not preloaded with the profiler; whatever
// else the user preloads stays preloaded for them. The loader splits LD_PRELOAD at spaces and
// colons; the entries left are joined by single spaces, and a list left empty is removed.
// DYLD_INSERT_LIBRARIES (the variable of another system's loader) goes entirely.
void remove_preload_variables() {
    // A forked child inherits an environment that its parent cleaned already: then nothing here
    // writes (nor looks at the library's file).
    if (std::getenv("DYLD_INSERT_LIBRARIES") != nullptr) ::unsetenv("DYLD_INSERT_LIBRARIES");
    if (std::getenv("LD_PRELOAD") == nullptr) return;
    Dl_info info{};
    const char* own_name = ::dladdr(reinterpret_cast<void*>(&remove_preload_variables), &info) != 0
                               ? info.dli_fname
                               : nullptr;
    struct stat own_file {};
    const bool own_known = own_name != nullptr && ::stat(own_name, &own_file) == 0;
    if (const char* value = std::getenv("LD_PRELOAD")) {
        std::string kept;
        const std::string_view list(value);
        size_t start = 0;
        while (start <= list.size()) {
            const size_t end = std::min(list.find_first_of(" :", start), list.size());
            const std::string entry(list.substr(start, end - start));
            if (!entry.empty() &&
                !names_this_library(entry, own_name, own_known ? &own_file : nullptr)) {
                if (!kept.empty()) kept += ' ';
                kept += entry;
            }
            start = end + 1;
        }
        if (kept.empty()) {
            ::unsetenv("LD_PRELOAD");
        } else {
            ::setenv("LD_PRELOAD", kept.c_str(), 1);
        }
    }
}

// A launcher that re-executed the interpreter hands over the command its user typed, for the
// report; nothing that this process starts sees it.
void take_launcher_command_line() {
    if (const char* command_line = std::getenv(LAUNCHER_COMMAND_LINE)) {
        report::set_command_line(command_line);
        ::unsetenv(LAUNCHER_COMMAND_LINE);
    }
}

// The parent's socket directory, removed when the process that made it exits (and not when a
// child forked from it does): nothing can reach the state thread once that process is gone, and
// a directory left behind by every profiled run would pile up in the temporary directory. Paths
// are made at registration, so that the exit handler allocates nothing.
struct SocketDirectory {
    pid_t owner = 0;
    std::string socket;
    std::string directory;
};
const SocketDirectory* SOCKET_DIRECTORY = nullptr;  // never destroyed

void remove_socket_directory() {
    const SocketDirectory* socket_directory = SOCKET_DIRECTORY;
    if (socket_directory == nullptr || ::getpid() != socket_directory->owner) return;
    const int kept_errno = errno;
    ::unlink(socket_directory->socket.c_str());
    ::rmdir(socket_directory->directory.c_str());
    errno = kept_errno;
}

void remove_socket_directory_at_exit(const std::filesystem::path& directory) {
    SOCKET_DIRECTORY = new SocketDirectory{
        .owner = ::getpid(),
        .socket = (directory / ipc::MEMORY_SOCKET).native(),
        .directory = directory.native(),
    };
    std::atexit(remove_socket_directory);
}

void start_parent_channel(Parent& parent) {
    remove_socket_directory_at_exit(parent.ipc_tempdir.path());
    std::unique_ptr<ipc::ChildProcessManager> manager = ipc::ChildProcessManager::run_ipc_parent(
        parent.ipc_tempdir.path(), tracker::UPDATE_STATE->get_sender());
    // Set once per process: a second parent initialisation panics here.
    ipc::set_child_process_manager(std::move(manager));
}

// Starts the channel thread of a child (and, when asked for, the watcher of its last program
// thread: setup/last_thread.h). The command channel has one receiving end: it goes to the channel
// thread, which closes the channel when its connection ends (the child then stops tracking).
void start_channel_thread(bool post_fork) {
    tracker::ChildChannel& channel = *tracker::CHILD_CHANNEL;
    const ChildProcess* child = CONFIGURATION->child();
    if (child == nullptr) return;
    channel.done->store(false, std::memory_order_release);
    // The thread runs detached until its exit hook closes the channel.
    ipc::run_ipc_child(child->ipc_directory, std::move(channel.receiver), channel.done,
                       {.on_this_processor = post_fork, .connected = channel.sends->connected})
        .detach();
    start_last_thread_watcher_if_asked();
}

// On the interpreter's main thread, at its next opportunity after the forked child's first
// command that needs delivery was queued.
int register_shutdown_hook_now(void*) {
    try {
        const auto no_tracking = prevent_tracking();
        register_shutdown_hook();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The panic hook has said so; the child's commands are delivered while it runs, not at
        // its exit.
    }
    return 0;
}

// The forked child's first command that needs delivery is being queued: its exit hook is
// registered soon, on the interpreter's main thread. No interpreter lock is needed to ask for
// that, nor allocation; when the interpreter's queue of such requests is full, the next such
// command asks again.
void request_shutdown_hook() {
    if (Py_AddPendingCall(register_shutdown_hook_now, nullptr) != 0) {
        tracker::arm_first_delivery_hook(request_shutdown_hook);
    }
}

// A forked child's channel thread starts at once, and connects only once the child has something
// to deliver or has lived for nearly a tick (ipc/child.h): a child that execs or exits straight
// away (the most common forks) costs the first process nothing. The exit hook that lets the thread
// deliver what is queued is registered once there is a command that needs delivery: without one,
// there is nothing to wait for at exit.
void start_child_channel(bool post_fork) {
    if (post_fork) {
        tracker::arm_first_delivery_hook(request_shutdown_hook);
    } else {
        register_shutdown_hook();
    }
    start_channel_thread(post_fork);
}

}  // namespace

Result<void> quorvex_initialize(InitializationMode mode) {
    const bool post_fork = mode == InitializationMode::ChildProcessPostFork;
    const bool single_job = mode == InitializationMode::ParentProcessSingleJob;

    // On any other interpreter the library stays inert, so this comes before everything with a
    // side effect: tracking, the logger and panic hook, the configuration and its directory, the
    // state thread. A refusal, not a panic: profiling is not marked broken and nothing is printed.
    QUORVEX_TRY(python::check_running_interpreter());
    // A second initialisation in a parent mode is refused before it changes anything: the
    // profiler that runs (and its job) stays as it is.
    if (!post_fork && LOGGER_INSTALLED.load(std::memory_order_acquire)) {
        return make_error(
            "Quorvex is already initialized in this process: initialize it once per process");
    }

    // With another allocator than glibc's nothing can be profiled: a refusal that says so, before
    // any thread tracks. (A forked child has its parent's allocator.)
    if (!post_fork) QUORVEX_TRY(allocator::startup_environment_check());
    allocator::enable_tracking_on_thread_start();
    // Nothing that initialisation allocates is recorded.
    const auto no_tracking = prevent_tracking();

    if (!post_fork) {
        install_logger();
        tracker::install_panic_hook();
    }

    // Loads the configuration unless someone did; a load error ends the process with status 1.
    Configuration& configuration = *CONFIGURATION;
    if (post_fork) {
        QUORVEX_ASSERT(configuration.is_child(),
                       "Re-initialization after fork in a process that is not a child process");
    }

    // Programs that the process starts from now on are not preloaded with the profiler.
    remove_preload_variables();
    take_launcher_command_line();

    tracker::UPDATE_STATE->start_thread(configuration, no_tracking);
    // A forked child is the same program as its parent, which has checked all this.
    if (!post_fork) {
        python::startup_environment_check();
        // Reports show the files of notebook cells under the names the notebook gives them.
        memory::set_display_names_source(&python::notebook_display_names);
        threads::startup_environment_check();
        (void)python::python_version();
    }
    {
        python::InterpreterLock lock;
        // A forked child's interpreter is its parent's, which passed the self-test; the test's
        // registration would also be the child's first command, connecting it at once.
        python::install_custom_eval_function(/*self_test=*/!post_fork);
    }
    if (!post_fork) {
        register_fork_handlers();
        // What a child's exit hook needs is taken now, while Python code may run: a forked child
        // registers it without running any (setup/child_ipc_module.h).
        prepare_shutdown_hook();
    }

    if (Parent* parent = configuration.parent()) {
        jobs::prepare_result_calls();
        if (single_job) {
            jobs::register_shutdown_hook_for_process_mode();
            QUORVEX_TRY(jobs::start_job(parent->job_id, parent->output_path));
        }
        start_parent_channel(*parent);
    } else if (configuration.child() != nullptr) {
        start_child_channel(post_fork);
    }
    return {};
}

PyObject* py_quorvex_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
    return python::guarded_call([&]() -> PyObject* {
        PyTypeObject* type = initialization_mode_type();
        if (type == nullptr) return nullptr;
        static const char* keywords[] = {"mode", nullptr};
        PyObject* mode_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:quorvex_initialize",
                                         const_cast<char**>(keywords), type, &mode_object)) {
            return nullptr;
        }
        const std::optional<InitializationMode> mode = initialization_mode_from_python(mode_object);
        if (!mode) {
            PyErr_SetString(PyExc_TypeError, "mode must be an InitializationMode");
            return nullptr;
        }
        Result<void> initialized = quorvex_initialize(*mode);
        if (!initialized) {
            python::raise_runtime_error(initialized.error().outermost());
            return nullptr;
        }
        return python::none();
    });
}

}  // namespace quorvex::setup
