#pragma once

// What the job tests share: an embedded interpreter whose `quorvex.api` is the recording double
// in pydouble/, the jobs module importable as `_quorvex_jobs`, the process's state thread, a way
// to put tracked memory into the tracker, and the test fixture that starts each test without a
// job and with the double's records cleared.
//
// The configuration is loaded once per process, on first use, so each test program sets the
// environment of its configuration (`prepare_environment`) before anything reads it.

#include <Python.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "jobs/job.h"
#include "jobs/jobs_module.h"
#include "python/objects.h"
#include "support/embedded_python.h"
#include "tracker/commands.h"
#include "tracker/pid.h"
#include "tracker/state_thread.h"

namespace quorvex::jobs::testing {

namespace fs = std::filesystem;
using quorvex::testing::eval_python;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;

// A new empty directory under /tmp, left in place (the test programs are short-lived).
inline fs::path scratch_directory(const char* name) {
    std::string pattern = std::string("/tmp/quorvex-") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The environment every job test starts from: a parent process without report-service
// credentials (an empty configuration directory, none of the access variables), with `extra`
// settings on top. Call before the configuration is first read.
inline void prepare_environment(std::initializer_list<std::pair<const char*, const char*>> extra) {
    for (const char* name :
         {"__QUORVEX_IPC_DIRECTORY", "QUORVEX_NO_REPORT", "QUORVEX_SERVER", "QUORVEX_OUTPUT_PATH",
          "QUORVEX_OPEN_BROWSER", "QUORVEX_JOB_ID", "QUORVEX_ACCESS_KEY", "QUORVEX_ACCESS_SECRET",
          "QUORVEX_ACCESS_METADATA", "QUORVEX_TRACE"}) {
        ::unsetenv(name);
    }
    ::setenv("XDG_CONFIG_HOME", scratch_directory("config").c_str(), 1);
    for (const auto& [name, value] : extra) ::setenv(name, value, 1);
}

// The interpreter with the package double first on its path and the jobs module importable;
// `import quorvex.api as api` has run in __main__, and the double's result calls are taken. Once
// per process.
inline void start_python() {
    static std::once_flag once;
    std::call_once(once, [] {
        quorvex::testing::ensure_python();
        {
            PythonLock lock;
            PyObject* module = make_jobs_module();
            if (module == nullptr) {
                PyErr_Print();
                std::abort();
            }
            PyObject* modules = PyImport_GetModuleDict();  // borrowed
            PyDict_SetItemString(modules, "_quorvex_jobs", module);
            Py_DECREF(module);
        }
        const std::string double_path =
            std::string(QUORVEX_TEST_SOURCE_DIR) + "/tests/unit/jobs/pydouble";
        if (!run_python("import sys\nsys.path.insert(0, '" + double_path +
                        "')\nimport quorvex.api as api\nimport _quorvex_jobs\n")) {
            std::abort();
        }
        // As initialisation takes them.
        prepare_result_calls();
    });
}

// The process's state thread, started as initialisation would. Once per process.
inline void start_state_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto proof = allocator::prevent_tracking();
        tracker::UPDATE_STATE->start_thread(*configuration::CONFIGURATION, proof);
    });
}

// Adds `bytes` of tracked memory at `address` to the tracker (and removes it with
// `remove_tracked`), attributed to one fixed call stack.
inline void add_tracked(uint64_t address, uint64_t bytes) {
    using namespace memory;
    const auto proof = allocator::prevent_tracking();
    const memory::CallstackFingerprint fingerprint{.hash1 = 0x51, .hash2 = 0x52};
    tracker::UPDATE_STATE->register_callstack(
        proof, fingerprint,
        Callstack::from_vec({CallSiteId(FunctionId(7), LineNumberInfo::LineNumber(3))}));
    tracker::UPDATE_STATE->try_send(
        proof, tracker::AddAllocationCommand{.pid = ProcessUid(*tracker::PID),
                                             .callstack_fingerprint = fingerprint,
                                             .address = address,
                                             .size = bytes});
}

inline void remove_tracked(uint64_t address) {
    const auto proof = allocator::prevent_tracking();
    tracker::UPDATE_STATE->try_send(
        proof, tracker::RemoveAllocationCommand{.pid = memory::ProcessUid(*tracker::PID),
                                                .address = address});
}

// Waits until the state thread has run everything sent before (the memory query answers only
// then); the tracked bytes at the peak.
inline uint64_t peak_tracked_bytes() {
    const auto proof = allocator::prevent_tracking();
    auto memory = tracker::UPDATE_STATE->get_current_allocated_memory(proof);
    return memory ? memory->peak_allocated_bytes : 0;
}

// A Python expression's repr(), or "<raised: ...>".
inline std::string python_repr(const std::string& expression) {
    PyObject* value = eval_python("repr(" + expression + ")");
    PythonLock lock;
    python::Ref owned(value);
    if (value == nullptr) return "<raised>";
    const char* text = PyUnicode_AsUTF8(value);
    return text ? text : "<not text>";
}

// Runs Python statements with the interpreter lock; false (traceback printed) when they raised.
inline bool python(const std::string& source) { return run_python(source); }

// Whether a thread of this process has the name (as the kernel keeps it: 15 bytes at most).
inline bool thread_named(std::string name) {
    name.resize(std::min<size_t>(name.size(), 15));
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_file(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

// Whether the condition became true within the timeout (polled every millisecond).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Captures what the process writes to standard error while it lives.
class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }

    // Stops capturing and returns what was written.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    int saved_ = -1;
};

// What the process writes to standard error while `action` runs.
template <class Action>
std::string stderr_of(Action action) {
    CapturedStderr captured;
    action();
    return captured.text();
}

// A test of this process's job slot: the interpreter and the state thread run, no job is
// under way, and the double's records are cleared (`after_reset`, Python, runs next) before each
// test; a job the test leaves running is finished after it.
class JobSlotTest : public ::testing::Test {
  protected:
    explicit JobSlotTest(std::string after_reset = {}) : after_reset_(std::move(after_reset)) {}

    void SetUp() override {
        start_python();
        start_state_thread();
        finish_job();
        ASSERT_TRUE(python("api.reset()\n" + after_reset_));
    }
    void TearDown() override { finish_job(); }

  private:
    std::string after_reset_;
};

}  // namespace quorvex::jobs::testing
