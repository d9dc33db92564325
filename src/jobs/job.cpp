#include "jobs/job.h"

#include <Python.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "jobs/credentials.h"
#include "python/binding.h"
#include "python/objects.h"
#include "python/outside_package.h"
#include "report/report_writer.h"
#include "tracker/state_thread.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/own_thread_signals.h"
#include "util/panic.h"
#include "util/utf8.h"
#include "vrk_client/store.h"
#include "vrk_crypt/encryption.h"

extern char** environ;

namespace quorvex::jobs {

namespace {

constexpr std::string_view kLogTarget = "quorvex::job";

// The package's `_log_result` and its `_LOGGER`'s `error`, taken by `prepare_result_calls` and
// kept for the life of the process.
PyObject* LOG_RESULT = nullptr;
PyObject* LOG_ERROR = nullptr;

// What every message about a failed report begins with.
const std::string kFailedReport = "Failed to generate or upload Quorvex report: ";

constexpr auto kUploadWait = std::chrono::seconds(600);
// What is left of the wait for the report once the upload has ended: the result call.
constexpr auto kUploadMargin = std::chrono::seconds(10);

JobSlot new_job_slot() { return JobSlot(); }

// ---------------------------------------------------------------------------------------------
// The report service's credentials, kept after the first successful load.

struct KeptCredentials {
    std::mutex mutex;
    std::optional<ApiToken> token;
};

KeptCredentials& kept_credentials() {
    // Never destroyed: a job may still start from an exit hook.
    static KeptCredentials* const kept = new KeptCredentials();
    return *kept;
}

constinit std::atomic<bool> NO_UPLOAD_EXPLAINED{false};

// Says, once per process, why jobs are not uploaded although a report service was named.
void explain_no_credentials(const Error& error) {
    if (NO_UPLOAD_EXPLAINED.exchange(true)) return;
    // The load's error is the system's reason or the TOML reader's, which quotes nothing of the
    // file: it never holds a credential.
    log::warn(kLogTarget,
              "QUORVEX_SERVER names a report service, but there are no usable credentials ({}); "
              "reports are kept locally and not uploaded. Store them with `python3.9 -m quorvex "
              "store-token`, or set QUORVEX_ACCESS_KEY and QUORVEX_ACCESS_SECRET.",
              error.outermost());
}

// Says, once per process and at info level, that credentials exist but no service is named: the
// job registers nowhere. The credentials file is only looked at, not read.
void explain_no_service() {
    if (NO_UPLOAD_EXPLAINED.exchange(true)) return;
    if (!log::enabled(log::Level::Info)) return;
    bool found = std::getenv("QUORVEX_ACCESS_KEY") != nullptr &&
                 std::getenv("QUORVEX_ACCESS_SECRET") != nullptr;
    if (!found) {
        if (Result<std::filesystem::path> path = get_api_token_filepath()) {
            std::error_code ignored;
            found = std::filesystem::exists(*path, ignored);
        }
    }
    if (found) {
        log::info(kLogTarget,
                  "Report-service credentials exist, but QUORVEX_SERVER names no report service: "
                  "reports are kept locally and not uploaded.");
    }
}

// The kept credentials, or the newly loaded ones (then kept), or nothing.
std::optional<ApiToken> report_service_credentials() {
    KeptCredentials& kept = kept_credentials();
    {
        std::lock_guard lock(kept.mutex);
        if (kept.token) return kept.token;
    }
    Result<ApiToken> loaded = load_api_token();
    if (!loaded) {
        explain_no_credentials(loaded.error());
        return std::nullopt;
    }
    std::lock_guard lock(kept.mutex);
    if (!kept.token) kept.token = std::move(*loaded);
    return kept.token;
}

// ---------------------------------------------------------------------------------------------
// Calls into the outside Python package.

PyObject* optional_text(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// Calls `function` with `arguments` (null when building them failed, with a Python exception
// set); a Python exception is logged as "Error logging result: ...". The caller holds the
// interpreter lock.
void call_logging_errors(PyObject* function, PyObject* arguments) {
    if (arguments != nullptr && function == nullptr) {
        log::error(kLogTarget, "Error logging result: the profiler was not initialised");
        return;
    }
    if (arguments == nullptr || !python::Ref(PyObject_Call(function, arguments, nullptr))) {
        log::error(kLogTarget, "Error logging result: {}", python::take_exception_text().line());
    }
}

// ---------------------------------------------------------------------------------------------
// The report page in a browser.

// "file://" and the path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path) {
    std::string url = "file://";
    for (const char c : path.native()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~' || c == '/';
        if (plain) {
            url.push_back(c);
        } else {
            url += fmt::format("%{:02X}", byte);
        }
    }
    return url;
}

// Starts the desktop's opener with the URL as its only argument (no shell is involved), detached
// from the program: in a session of its own, its standard streams on /dev/null (a browser's
// chatter never lands in the program's output, and a pipe the program writes to ends when the
// program does), and reaps it on a thread of its own, so the state thread never waits for a
// browser. Failures are ignored.
void open_in_browser(const std::string& url) {
    char program[] = "xdg-open";
    std::string argument = url;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t child = 0;
    posix_spawn_file_actions_t streams;
    if (::posix_spawn_file_actions_init(&streams) != 0) return;
    ::posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&streams, STDOUT_FILENO, STDERR_FILENO);
    // The state thread blocks every signal; the opener starts with none blocked, as a program
    // started from a shell would, and with the signals the interpreter ignores (SIGPIPE,
    // SIGXFSZ) at their defaults again.
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&streams);
        return;
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGXFSZ);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    const int spawned = ::posix_spawnp(&child, program, &streams, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&streams);
    if (spawned != 0) return;
    try {
        const BlockSignalsForNewThreads blocked;
        std::thread([child] {
            allocator::prevent_tracking().forever();
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Without a thread to reap it, the opener stays a zombie until the process ends.
    }
}

}  // namespace

QUORVEX_DEFINE_SAFE_LAZY_STATIC(JobSlot, JOB_SLOT, new_job_slot);

// ---------------------------------------------------------------------------------------------
// report.json

std::string JobMetadata::to_json() const {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["start_time_secs_since_epoch"] = start_time_secs_since_epoch;
    json["duration_ms"] = duration_ms;
    json["peak_memory_kb"] = peak_memory_kb;
    json["report_json_file_format_version"] = report_json_file_format_version;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// The job slot.

std::unique_lock<std::mutex> JobSlot::lock() {
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (guard.owns_lock()) return guard;
    // Someone else holds the slot, possibly while waiting for the state thread, which may need
    // the interpreter lock to answer: never wait for the slot while holding it.
    const tracker::ReleasedInterpreterLock released;
    guard.lock();
    return guard;
}

std::unique_lock<std::mutex> JobSlot::try_lock() {
    return std::unique_lock(mutex_, std::try_to_lock);
}

// ---------------------------------------------------------------------------------------------
// CurrentJob

CurrentJob::CurrentJob(std::optional<std::string> job_id,
                       std::optional<std::filesystem::path> output_path,
                       std::optional<vrk_client::JobSession> session)
    : job_id(std::move(job_id)),
      output_path(std::move(output_path)),
      start_time(WallClock::now()),
      performance(std::make_unique<performance::PerformanceTracker>()),
      session(std::move(session)) {
    // After the start time and the sampler, so that the sampler starts as close to the start
    // time as it can.
    combo_key = vrk_crypt::encryption::generate_combo_key();
}

CurrentJob::~CurrentJob() {
    if (finishing) finishing->done();
}

void CurrentJob::finish() {
    QUORVEX_ASSERT(!end_time.has_value(), "a job was finished twice");
    end_time = WallClock::now();
    performance->stop();
    performance->join();
}

WallClock::duration CurrentJob::duration_so_far() const {
    const WallClock::duration duration = end_time.value_or(WallClock::now()) - start_time;
    return duration < WallClock::duration::zero() ? WallClock::duration::zero() : duration;
}

uint64_t CurrentJob::start_time_secs_since_epoch() const {
    const WallClock::duration since_epoch = start_time.time_since_epoch();
    if (since_epoch < WallClock::duration::zero()) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

JobMetadata CurrentJob::metadata(uint64_t peak_memory_kb) const {
    return JobMetadata{
        .id = job_id.value_or("unknown"),
        .start_time_secs_since_epoch = static_cast<double>(start_time_secs_since_epoch()),
        .duration_ms = static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(duration_so_far()).count()),
        .peak_memory_kb = static_cast<double>(peak_memory_kb),
        .report_json_file_format_version = 1,
    };
}

Status job_report_writer(vrk_crypt::Archiver& archiver, CurrentJob& job, uint64_t peak_memory_kb,
                         const std::string& job_id_text, WallClock::time_point start,
                         tracker::TrackerState& state) {
    const std::string json = job.metadata(peak_memory_kb).to_json();
    QUORVEX_TRY(archiver.add_file("report.json", json));
    return report::write_report(state, *job.performance, archiver, job_id_text, start);
}

void CurrentJob::generate_and_upload_report(tracker::TrackerState& state) {
    // The usage at the job's end counts for the peak.
    state.tracker.check_if_new_peak();
    const uint64_t peak_memory_kb = state.tracker.get_peak_allocated_bytes() / 1024;
    const std::string job_id_text = job_id.value_or("unknown");
    const WallClock::time_point start = start_time;

    const vrk_client::GenerateReport generate = [&](vrk_crypt::Archiver& archiver) {
        return job_report_writer(archiver, *this, peak_memory_kb, job_id_text, start, state);
    };
    Result<vrk_client::StoredReport> stored = vrk_client::store_and_upload_report(
        session ? &*session : nullptr, generate, kUploadWait, output_path, combo_key,
        finishing ? &finishing->upload() : nullptr);
    if (!stored) {
        log_error(kFailedReport + stored.error().chain());
        return;
    }
    report_outcome(*stored, peak_memory_kb);
}

void CurrentJob::report_outcome(const vrk_client::StoredReport& stored, uint64_t peak_memory_kb) {
    const auto* uploaded = std::get_if<vrk_client::StoredReport::Uploaded>(&stored.value);
    const std::string service = stored.service.value_or("the report service");
    std::string local = "no local report was asked for";
    if (stored.written_directory) {
        local = "the local report is in " + shown_path(*stored.written_directory / "index.html");
    } else if (stored.local_error) {
        local = "the local report could not be written: " + stored.local_error->chain();
    }

    if (stored.upload_abandoned()) {
        // Whoever interrupted the wait is ending the program or handling its interrupt: the
        // interpreter is left alone, and the user is told here, once.
        say(fmt::format("=quorvex= Upload abandoned; {}\n", local));
        return;
    }
    if (stored.local_error) {
        // A report that is not where it was asked to be is a failed report, whatever the upload
        // gave. An uploaded one is not lost: its keys reach the user as every uploaded report's
        // do, through the result call, and never through a log message.
        std::string message = kFailedReport + stored.local_error->chain();
        if (uploaded != nullptr) {
            message += fmt::format("; it was uploaded to {}", service);
        } else if (stored.upload_error) {
            message += fmt::format("; its upload to {} failed too: {}", service,
                                   stored.upload_error->outermost());
        }
        log_error(message);
        if (uploaded != nullptr) {
            report_success_to_user(uploaded->download_key, uploaded->encryption_key, peak_memory_kb,
                                   std::nullopt);
        }
        return;
    }
    if (stored.upload_error) {
        log_error(fmt::format("{}Failed to upload the report to {}: {}; {}", kFailedReport, service,
                              stored.upload_error->outermost(), local));
        return;
    }
    if (uploaded != nullptr) {
        report_success_to_user(uploaded->download_key, uploaded->encryption_key, peak_memory_kb,
                               stored.written_directory);
    } else {
        report_success_to_user(std::nullopt, std::nullopt, peak_memory_kb,
                               stored.written_directory);
    }
}

void CurrentJob::report_success_to_user(
    std::optional<std::string> download_key, std::optional<std::string> decryption_key,
    uint64_t peak_memory_kb, const std::optional<std::filesystem::path>& local_directory) {
    // Without a running interpreter there is nobody to tell.
    if (Py_IsInitialized() != 0) {
        const python::InterpreterLock lock;
        // The report's directory goes as text: making it a pathlib.Path would import pathlib
        // (and re, fnmatch, ...) at the program's end.
        const python::Ref arguments(Py_BuildValue(
            "(NNNNNN)", PyLong_FromUnsignedLongLong(start_time_secs_since_epoch()),
            optional_text(job_id), optional_text(download_key), optional_text(decryption_key),
            local_directory ? PyUnicode_DecodeFSDefaultAndSize(
                                  local_directory->c_str(),
                                  static_cast<Py_ssize_t>(local_directory->native().size()))
                            : python::none(),
            PyLong_FromUnsignedLongLong(peak_memory_kb)));
        call_logging_errors(LOG_RESULT, arguments.get());
    }

    if (!local_directory) return;
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::canonical(*local_directory, error);
    if (error) return;
    const std::filesystem::path page = directory / "index.html";
    if (!std::filesystem::exists(page, error) || error) return;
    if (!configuration::CONFIGURATION->open_browser) return;
    open_in_browser(file_url(page));
}

void CurrentJob::log_error(const std::string& message) {
    if (Py_IsInitialized() == 0) {
        log::error(kLogTarget, "{}", message);
        return;
    }
    const python::InterpreterLock lock;
    const python::Ref arguments(Py_BuildValue(
        "(N)",
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace")));
    call_logging_errors(LOG_ERROR, arguments.get());
}

void prepare_result_calls() {
    if (LOG_RESULT != nullptr) return;
    const python::InterpreterLock lock;
    PyObject* log_result = python::outside_package_attribute("_log_result");
    const python::Ref logger(log_result != nullptr ? python::outside_package_attribute("_LOGGER")
                                                   : nullptr);
    PyObject* log_error = logger ? PyObject_GetAttrString(logger.get(), "error") : nullptr;
    if (log_error == nullptr) {
        Py_XDECREF(log_result);
        panic("Failed to take the functions that announce a job's report: " +
              python::take_exception_text().line());
    }
    LOG_RESULT = log_result;
    LOG_ERROR = log_error;
}

// ---------------------------------------------------------------------------------------------
// Starting and finishing.

Status start_job(std::optional<std::string> job_id,
                 std::optional<std::filesystem::path> output_path) {
    const allocator::NoTracking guard = allocator::prevent_tracking();
    JobSlot& slot = *JOB_SLOT;
    {
        // Checking for a running job and claiming the slot are one step, so that of two threads
        // that start jobs at once only one goes on.
        const auto lock = slot.lock();
        if (slot.job || slot.starting) {
            return make_error("Can't start a job if a job is already running");
        }
        slot.starting = true;
    }
    const auto give_up_claim = [&slot] {
        const auto lock = slot.lock();
        slot.starting = false;
    };
    try {
        const configuration::Parent* parent = configuration::CONFIGURATION->parent();
        if (parent == nullptr) {
            give_up_claim();
            return make_error("Can't a start a job in a child process");
        }
        std::string server_url = parent->server_url;
        if (output_path) {
            Result<std::filesystem::path> prepared =
                configuration::prepare_output_directory(*output_path);
            if (!prepared) {
                give_up_claim();
                return std::unexpected(std::move(prepared).error());
            }
            output_path = std::move(*prepared);
        }

        tracker::UPDATE_STATE->reset(guard);

        // Only a named service is ever contacted: without one there is nothing to register with,
        // and the credentials are not read.
        std::optional<vrk_client::JobSession> session;
        if (!configuration::names_report_service(server_url)) {
            explain_no_service();
        } else if (std::optional<ApiToken> token = report_service_credentials()) {
            session.emplace(vrk_client::JobSession::register_job(std::move(server_url),
                                                                 std::move(token->access_key),
                                                                 std::move(token->access_secret)));
        }
        auto job = std::make_unique<CurrentJob>(std::move(job_id), std::move(output_path),
                                                std::move(session));
        const auto lock = slot.lock();
        slot.job = std::move(job);
        slot.starting = false;
        return {};
    } catch (...) {
        give_up_claim();
        throw;
    }
}

void finish_job(const FinishOptions& options) {
    const allocator::NoTracking guard = allocator::prevent_tracking();
    std::unique_ptr<CurrentJob> job;
    std::shared_ptr<FinishingJob> finishing;
    // This call's wait; where the program ends after it, the upload ends before it, so that what
    // the user is told about the upload is true.
    const auto wait_until =
        FinishingJob::Clock::now() +
        std::chrono::milliseconds(tracker::SendToStateThread::DUMP_LONGEST_WAIT_MS);
    std::optional<FinishingJob::Clock::time_point> upload_deadline;
    if (options.program_ending) upload_deadline = wait_until - kUploadMargin;
    {
        JobSlot& slot = *JOB_SLOT;
        const auto lock = slot.lock();
        if (slot.job) {
            job = std::move(slot.job);
            finishing = std::make_shared<FinishingJob>(upload_deadline, bool(options.interrupted));
            slot.finishing = finishing;
        } else if (slot.finishing && !slot.finishing->is_done()) {
            finishing = slot.finishing;
        }
    }
    if (!job) {
        // A finish under way, taken by someone else: its end is waited for all the same, and
        // where the program ends after this wait, its upload ends within it.
        if (finishing) {
            if (upload_deadline) finishing->upload().end_by(*upload_deadline);
            (void)finishing->wait(wait_until, options.interrupted);
        }
        return;
    }
    // From here on, dropping the job ends its finish (CurrentJob's destructor).
    job->finishing = finishing;
    job->finish();
    const configuration::Parent* parent = configuration::CONFIGURATION->parent();
    if (parent == nullptr || !parent->generate_report) {
        // No report: the job, with its session, goes here.
        return;
    }
    // An interrupt abandons the upload; the wait lasts until the report step has said so.
    const std::function<bool()> note_interrupts = [&]() {
        if (options.interrupted && options.interrupted()) finishing->upload().abandon();
        return false;
    };
    tracker::UPDATE_STATE->dump(guard, std::move(job), note_interrupts);
}

}  // namespace quorvex::jobs
