// The sample of a real process: Python threads come from the frame hook's table with their
// shadow stacks, native threads from the thread-creation hook's table, each with its state.

#include "performance/process_sources.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "exports/interpose_support.h"
#include "linux/threads.h"
#include "python/function_id.h"
#include "support/embedded_python.h"
#include "threads/native_thread.h"

namespace quorvex::testing {
namespace {

using linux::ThreadId;
using linux::ThreadStatus;
using memory::FunctionId;

// A thread that blocks on a condition variable until released.
class BlockedThread {
  public:
    template <class Start>
    explicit BlockedThread(Start start) {
        start(this);
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return tid_.has_value(); });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
    }
    void run() {
        {
            std::lock_guard lock(mutex_);
            tid_ = linux::gettid();
        }
        started_.notify_all();
        std::unique_lock lock(mutex_);
        release_.wait(lock, [&] { return released_; });
    }
    ThreadId tid() const { return *tid_; }

  private:
    std::mutex mutex_;
    std::condition_variable started_, release_;
    std::optional<ThreadId> tid_;
    bool released_ = false;
};

// Samples until `ready` holds for a sample (thread states change asynchronously), at most 10 s.
template <class Ready>
performance::ProcessPerformanceSample sample_until(Ready ready) {
    performance::ProcessPerformanceSample sample;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        {
            auto no_tracking = allocator::prevent_tracking();
            sample = performance::sample_current_process();
        }
        if (ready(sample)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sample;
}

TEST(ProcessSources, PythonAndNativeThreadsAreSampledFromTheThreadTables) {
    ProfilerHarness::start();
    ASSERT_TRUE(
        run_python("import threading\n"
                   "release = threading.Event()\n"
                   "entered = threading.Event()\n"
                   "native_ids = []\n"
                   "def waiter():\n"
                   "    native_ids.append(threading.get_native_id())\n"
                   "    entered.set()\n"
                   "    release.wait()\n"
                   "python_thread = threading.Thread(target=waiter)\n"
                   "python_thread.start()\n"
                   "entered.wait()\n"));
    PyObject* id = eval_python("native_ids[0]");
    ASSERT_NE(id, nullptr);
    ThreadId python_tid;
    FunctionId waiter_id;
    {
        PythonLock lock;
        python_tid = ThreadId{PyLong_AsUnsignedLongLong(id)};
        Py_DECREF(id);
    }
    {
        PyObject* code = eval_python("waiter.__code__");
        ASSERT_NE(code, nullptr);
        PythonLock lock;
        auto* c = reinterpret_cast<PyCodeObject*>(code);
        waiter_id = python::function_id_of(PyUnicode_AsUTF8(c->co_filename),
                                           PyUnicode_AsUTF8(c->co_name), c->co_firstlineno);
        Py_DECREF(code);
    }

    // A native thread started by the C++ runtime's library, and one started from this program,
    // the object that holds the thread-creation shim (as the profiler's own threads do).
    std::thread native_runner;
    BlockedThread native([&](BlockedThread* t) { native_runner = std::thread([t] { t->run(); }); });
    pthread_t own_runner;
    BlockedThread own([&](BlockedThread* t) {
        ASSERT_EQ(::pthread_create(
                      &own_runner, nullptr,
                      [](void* arg) -> void* {
                          static_cast<BlockedThread*>(arg)->run();
                          return nullptr;
                      },
                      t),
                  0);
    });
    const std::optional<FunctionId> native_library =
        threads::NativeThreadsIdentifier::create().get_function_id(native.tid());
    ASSERT_TRUE(native_library.has_value());
    ASSERT_NE(*native_library, FunctionId::UNKNOWN);

    auto python_entry = [&](const performance::ProcessPerformanceSample& s)
        -> const performance::PythonThreadCallstack* {
        for (const auto& entry : s.python_thread_callstacks) {
            if (entry.thread == python_tid) return &entry;
        }
        return nullptr;
    };
    const auto sample = sample_until([&](const performance::ProcessPerformanceSample& s) {
        const auto* entry = python_entry(s);
        auto native_counts = s.native_threads.find(*native_library);
        return entry != nullptr && entry->status == ThreadStatus::Waiting &&
               native_counts != s.native_threads.end() &&
               native_counts->second[ThreadStatus::Waiting] >= 1.0f;
    });

    EXPECT_EQ(sample.pid.value, static_cast<uint64_t>(::getpid()));
    const auto* entry = python_entry(sample);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->status, ThreadStatus::Waiting);
    bool waiter_on_stack = false;
    for (const auto& call : entry->callstack.calls) waiter_on_stack |= call.function == waiter_id;
    EXPECT_TRUE(waiter_on_stack);
    auto native_counts = sample.native_threads.find(*native_library);
    ASSERT_NE(native_counts, sample.native_threads.end());
    EXPECT_GE(native_counts->second[ThreadStatus::Waiting], 1.0f);
    // The Python thread is sampled with its stack and is not counted again as a native thread
    // of the interpreter's library: the only thread of that library is the Python thread.
    const std::optional<FunctionId> interpreter_library =
        threads::NativeThreadsIdentifier::create().get_function_id(python_tid);
    ASSERT_TRUE(interpreter_library.has_value());
    EXPECT_EQ(sample.native_threads.find(*interpreter_library), sample.native_threads.end());

    ASSERT_TRUE(run_python("release.set()\npython_thread.join()\n"));
    native.release();
    own.release();
    native_runner.join();
    ::pthread_join(own_runner, nullptr);
}

}  // namespace
}  // namespace quorvex::testing
