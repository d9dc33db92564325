#include "tracker/state_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocator/thread_state.h"
#include "configuration/configuration.h"
#include "recording/recording.h"
#include "support/embedded_python.h"
#include "support/observed_thread.h"
#include "tracker/broken_state.h"
#include "tracker/child_channel.h"
#include "tracker/commands.h"
#include "util/channel.h"
#include "util/panic.h"

// Most tests drive a handle of their own (with a broken flag of their own), so that they do not
// depend on each other. What needs the process-wide statics (UPDATE_STATE, the failpoint
// variables, the panic hook) runs in a child process of its own: gtest's "threadsafe" death tests
// start a fresh copy of this program that runs only the scenario, which reports through its exit
// status (0 = as expected) and explains a failure on standard error.

// While set, every allocation through operator new on the calling thread fails: a failure on a
// recording path that is not a panic.
constinit thread_local bool FAIL_ALLOCATIONS = false;

void* operator new(size_t size) {
    if (FAIL_ALLOCATIONS) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

namespace quorvex::tracker {
namespace {

using configuration::Configuration;
using configuration::Parent;
using configuration::TemporaryDirectory;
using memory::CallSiteId;
using memory::LineNumberInfo;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const CallstackFingerprint kFingerprint{.hash1 = 11, .hash2 = 22};
const Callstack kStackA =
    Callstack::from_vec({CallSiteId(FunctionId(1), LineNumberInfo::LineNumber(10))});
const Callstack kStackB =
    Callstack::from_vec({CallSiteId(FunctionId(2), LineNumberInfo::LineNumber(20))});

Configuration parent_configuration(bool trace = false) {
    Result<TemporaryDirectory> directory = TemporaryDirectory::create();
    EXPECT_TRUE(directory.has_value());
    return Configuration{
        .trace = trace,
        .mode =
            Parent{
                .output_path = std::nullopt,
                .generate_report = false,
                .server_url = "https://localhost.invalid",
                .job_id = std::nullopt,
                .ipc_tempdir = std::move(*directory),
            },
        .open_browser = false,
    };
}

// A child's command channel; the test plays the child's channel thread through its receiver.
ChildChannel child_channel() { return ChildChannel::create(); }

// A job double: records what its report saw.
struct JobEvents {
    std::atomic<bool> reported{false};
    std::atomic<size_t> bytes_seen{0};
    std::atomic<bool> dropped{false};
};

class RecordingJob final : public ReportJob {
  public:
    explicit RecordingJob(std::shared_ptr<JobEvents> events, bool needs_interpreter = false)
        : events_(std::move(events)), needs_interpreter_(needs_interpreter) {}
    ~RecordingJob() override { events_->dropped = true; }
    void generate_and_upload_report(TrackerState& state) override {
        // As the real report does when it asks the notebook shell or calls the Python package.
        std::optional<testing::PythonLock> lock;
        if (needs_interpreter_) lock.emplace();
        events_->bytes_seen = state.tracker.get_current_allocated_bytes();
        events_->reported = true;
    }

  private:
    std::shared_ptr<JobEvents> events_;
    bool needs_interpreter_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SendToStateThreadTest : public ::testing::Test {
  protected:
    tracker::ProfilingBroken broken;
    SendToStateThread handle{broken};
};

// ---------------------------------------------------------------------------------------------
// Before start and after stop.

TEST_F(SendToStateThreadTest, BeforeStartEverythingIsDroppedAndAnsweredAtOnce) {
    const auto proof = allocator::prevent_tracking();
    EXPECT_FALSE(handle.is_tracking());
    EXPECT_TRUE(handle.try_send(proof, ResetCommand{}));

    const auto start = Clock::now();
    EXPECT_EQ(handle.get_current_allocated_memory(proof), std::nullopt);
    auto events = std::make_shared<JobEvents>();
    handle.dump(proof, std::make_unique<RecordingJob>(events));
    // The full waits are 10 s and 300 s; dropped commands answer long before.
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_FALSE(events->reported);
    EXPECT_TRUE(events->dropped);

    EXPECT_FALSE(handle.get_sender().send(ResetCommand{}).has_value());
    EXPECT_FALSE(broken.is_broken());
}

TEST_F(SendToStateThreadTest, AbortStopsTheHandleForGood) {
    const auto proof = allocator::prevent_tracking();
    Configuration configuration = parent_configuration();
    handle.start_thread(configuration, proof);
    ASSERT_TRUE(handle.is_tracking());

    handle.abort_profiling();
    EXPECT_TRUE(broken.is_broken());
    EXPECT_FALSE(handle.is_tracking());
    EXPECT_TRUE(handle.try_send(proof, ResetCommand{}));
    EXPECT_EQ(handle.get_current_allocated_memory(proof), std::nullopt);
    EXPECT_FALSE(handle.get_sender().send(ResetCommand{}).has_value());

    handle.start_thread(configuration, proof);
    EXPECT_FALSE(handle.is_tracking());
}

// ---------------------------------------------------------------------------------------------
// The state thread of the first process.

TEST_F(SendToStateThreadTest, StateThreadRunsCommandsInOrder) {
    const auto proof = allocator::prevent_tracking();
    Configuration configuration = parent_configuration();
    handle.start_thread(configuration, proof);
    ASSERT_TRUE(handle.is_tracking());

    handle.register_callstack(proof, kFingerprint, kStackA);
    for (uint64_t i = 0; i < 1000; ++i) {
        handle.try_send(proof,
                        AddAllocationCommand{ProcessUid(7), kFingerprint, 4096 + 16 * i, 10});
    }
    for (uint64_t i = 0; i < 500; ++i) {
        handle.try_send(proof, RemoveAllocationCommand{ProcessUid(7), 4096 + 16 * i});
    }
    // Anything out of order would show: removals before their additions change nothing, and
    // additions before the registration are dropped.
    EXPECT_EQ(handle.get_current_allocated_memory(proof),
              (AllocatedMemory{.peak_allocated_bytes = 10000, .current_allocated_bytes = 5000}));

    // A second start creates no second state thread: the same tracker goes on.
    handle.start_thread(configuration, proof);
    channel::Sender<TrackingCommandEnum> clone = handle.get_sender();
    ASSERT_TRUE(clone.send(AddMmapCommand{ProcessUid(8), kFingerprint, 1 << 20, 8192}).has_value());
    EXPECT_EQ(handle.get_current_allocated_memory(proof),
              (AllocatedMemory{.peak_allocated_bytes = 13192, .current_allocated_bytes = 13192}));

    handle.reset(proof);
    EXPECT_EQ(handle.get_current_allocated_memory(proof),
              (AllocatedMemory{.peak_allocated_bytes = 0, .current_allocated_bytes = 0}));
    EXPECT_FALSE(broken.is_broken());
}

TEST_F(SendToStateThreadTest, DumpWaitsForTheReport) {
    const auto proof = allocator::prevent_tracking();
    Configuration configuration = parent_configuration();
    handle.start_thread(configuration, proof);
    handle.register_callstack(proof, kFingerprint, kStackA);
    handle.try_send(proof, AddAllocationCommand{ProcessUid(7), kFingerprint, 4096, 123});

    auto events = std::make_shared<JobEvents>();
    handle.dump(proof, std::make_unique<RecordingJob>(events));
    EXPECT_TRUE(events->reported);
    EXPECT_EQ(events->bytes_seen, 123u);
}

TEST_F(SendToStateThreadTest, WaitsReleaseTheInterpreterLock) {
    testing::ensure_python();
    const auto proof = allocator::prevent_tracking();
    Configuration configuration = parent_configuration();
    handle.start_thread(configuration, proof);

    testing::PythonLock lock;
    // The report takes the interpreter lock; were it not released, the dump would wait 300 s.
    auto events = std::make_shared<JobEvents>();
    handle.dump(proof, std::make_unique<RecordingJob>(events, /*needs_interpreter=*/true));
    EXPECT_TRUE(events->reported);
    EXPECT_TRUE(PyGILState_Check()) << "the lock is taken back after the wait";

    // A memory query in a child, answered by a channel thread that needs the interpreter lock.
    tracker::ProfilingBroken child_broken;
    SendToStateThread child_handle(child_broken);
    ChildChannel child = child_channel();
    child_handle.start_thread(false, &child, proof);
    std::thread channel_thread([&] {
        auto command = child.receiver.receive();
        testing::PythonLock python;
        if (!command) return;
        auto* query = command->get_if<GetCurrentAllocatedMemoryCommand>();
        if (query == nullptr) return;
        (void)std::move(query->sender)
            .send(AllocatedMemory{.peak_allocated_bytes = 9, .current_allocated_bytes = 4});
    });
    EXPECT_EQ(child_handle.get_current_allocated_memory(proof),
              (AllocatedMemory{.peak_allocated_bytes = 9, .current_allocated_bytes = 4}));
    EXPECT_TRUE(PyGILState_Check());
    {
        // The channel thread may still be releasing the lock.
        PyThreadState* saved = PyEval_SaveThread();
        channel_thread.join();
        PyEval_RestoreThread(saved);
    }
}

TEST_F(SendToStateThreadTest, APanicOnTheStateThreadStopsProfiling) {
    const auto proof = allocator::prevent_tracking();
    Configuration configuration = parent_configuration();
    handle.start_thread(configuration, proof);
    handle.register_callstack(proof, kFingerprint, kStackA);
    // The same fingerprint for another stack is a broken invariant: the state thread panics
    // and ends.
    handle.register_callstack(proof, kFingerprint, kStackB);

    ::testing::internal::CaptureStderr();
    const auto deadline = Clock::now() + seconds(30);
    bool sent = true;
    while (sent && Clock::now() < deadline) {
        sent = handle.try_send(proof, ResetCommand{});
        if (sent) std::this_thread::sleep_for(milliseconds(1));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sent) << "the state thread never went away";
    EXPECT_THAT(log, HasSubstr("Sending to quorvex state thread failed \"SendError(..)\", "
                               "stopping tracking."));
    EXPECT_TRUE(broken.is_broken());
    EXPECT_FALSE(handle.is_tracking());
}

// A recording operation that fails with anything but a panic (here a failed allocation while
// capturing the call stack) marks profiling broken as a panic would: a lost command never goes
// unnoticed.
TEST(RecordingOperations, AFailureThatIsNotAPanicBreaksProfiling) {
    const struct {
        const char* name;
        std::function<void(SendToStateThread&, const NoTracking&)> record;
    } cases[] = {
        {"allocation",
         [](auto& handle, auto& proof) { recording::add_allocation(handle, proof, 4096, 64); }},
        {"mapping",
         [](auto& handle, auto& proof) { recording::add_mmap(handle, proof, 1 << 20, 8192); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracker::ProfilingBroken broken;
        SendToStateThread handle(broken);
        ChildChannel configuration = child_channel();
        const auto proof = allocator::prevent_tracking();
        handle.start_thread(false, &configuration, proof);
        FAIL_ALLOCATIONS = true;
        c.record(handle, proof);
        FAIL_ALLOCATIONS = false;
        EXPECT_TRUE(broken.is_broken());
        EXPECT_EQ(configuration.receiver.size(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// A forked child's handle.

TEST_F(SendToStateThreadTest, ChildTakesThePreparedSenderOnce) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    handle.start_thread(false, &configuration, proof);
    ASSERT_TRUE(handle.is_tracking());
    EXPECT_EQ(configuration.sender->take(), std::nullopt);

    handle.reset(proof);
    handle.register_function(proof, FunctionId(5), "a.py", "f", Linetable());
    auto first = configuration.receiver.try_receive();
    auto second = configuration.receiver.try_receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->debug_text(), "ResetCommand(ResetCommand)");
    EXPECT_NE(second->get_if<RegisterFunctionCommand>(), nullptr);
}

TEST_F(SendToStateThreadTest, ChildWithoutPreparedSenderSaysSoAndStaysNotStarted) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    ASSERT_TRUE(configuration.sender->take().has_value());
    ::testing::internal::CaptureStderr();
    handle.start_thread(false, &configuration, proof);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "=Quorvex= No IPC sender; this is a bug in memory profiling startup, email "
              "quorvex-bugs@localhost.invalid\n");
    EXPECT_FALSE(handle.is_tracking());
    EXPECT_TRUE(handle.try_send(proof, ResetCommand{}));
    EXPECT_FALSE(broken.is_broken());
}

// In a child, a queue that refuses a command means that the channel thread's connection has
// ended (or failed, or was refused, which the channel thread has reported): the child stops
// tracking, without a word of its own, and sends nothing more.
TEST_F(SendToStateThreadTest, AChildWhoseChannelHasEndedStopsTrackingQuietly) {
    const auto proof = allocator::prevent_tracking();
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "queue closed" : "receiver gone");
        tracker::ProfilingBroken child_broken;
        SendToStateThread child_handle(child_broken);
        ChildChannel configuration = child_channel();
        child_handle.start_thread(false, &configuration, proof);
        if (closed) {
            configuration.closer.close();
        } else {
            auto gone = std::move(configuration.receiver);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(child_handle.try_send(proof, ResetCommand{}));
        EXPECT_TRUE(child_handle.try_send(proof, ResetCommand{}));
        child_handle.reset(proof);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(child_broken.is_broken());
        EXPECT_FALSE(child_handle.is_tracking());
    }
}

// A child's channel thread waits on the queue with a time limit (its deadline to connect, or its
// poll once connected). Before it has connected, a command that changes what the child holds
// wakes it at once, while registrations and removals wait for the end of its wait; once it has
// connected, none wakes it.
TEST_F(SendToStateThreadTest, InAChildOnlyWhatNeedsDeliveryWakesTheChannelThreadBeforeItConnects) {
    const auto proof = allocator::prevent_tracking();
    const memory::ProcessUid pid(4);
    struct Case {
        const char* name;
        TrackingCommandEnum command;
        bool wakes;
    };
    for (const bool connected : {false, true}) {
        Case cases[] = {
            {"a mapping", AddMmapCommand{pid, kFingerprint, 1 << 20, 4096}, !connected},
            {"an allocation", AddAllocationCommand{pid, kFingerprint, 64, 1 << 20}, !connected},
            {"a removed allocation", RemoveAllocationCommand{.pid = pid, .address = 64}, false},
            {"a removed mapping", RemoveMmapCommand{.pid = pid, .address = 1 << 20, .size = 4096},
             false},
            {"a function", RegisterFunctionCommand{FunctionId(5), "a.py", "f", Linetable()}, false},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (connected ? ", connected" : ""));
            tracker::ProfilingBroken child_broken;
            SendToStateThread child_handle(child_broken);
            ChildChannel child = child_channel();
            child_handle.start_thread(false, &child, proof);
            child.sends->connected->store(connected);
            // The allocation that the removal's case removes, taken off the queue before the
            // wait.
            EXPECT_TRUE(
                child_handle.try_send(proof, AddAllocationCommand{pid, kFingerprint, 64, 1}));
            ASSERT_TRUE(child.receiver.try_receive().has_value());
            const auto deadline = Clock::now() + seconds(2);
            std::optional<Clock::time_point> received_at;
            testing::ObservedThread observed;
            std::thread channel_thread([&] {
                observed.publish();
                if (child.receiver.receive_until(deadline)) received_at = Clock::now();
            });
            // The thread waits before anything is sent: what ends its wait is what the case sends.
            EXPECT_TRUE(observed.wait_until_asleep());
            EXPECT_TRUE(child_handle.try_send(proof, std::move(c.command)));
            channel_thread.join();
            ASSERT_TRUE(received_at.has_value());
            if (c.wakes) {
                EXPECT_LT(*received_at, deadline - milliseconds(1500));
            } else {
                EXPECT_GE(*received_at, deadline);
            }
        }
    }
}

// A child's removal of a block it never reported as allocated (the parent's, or one that was not
// sampled) changes nothing in the first process's tracker: only the removals of what it reported
// are queued, once each.
TEST_F(SendToStateThreadTest, AChildQueuesTheRemovalsOfWhatItReportedOnly) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel child = child_channel();
    handle.start_thread(false, &child, proof);
    const ProcessUid pid(4);
    const auto add = [&](uint64_t address) {
        EXPECT_TRUE(handle.try_send(proof, AddAllocationCommand{pid, kFingerprint, address, 1}));
    };
    const auto remove = [&](uint64_t address) {
        EXPECT_TRUE(handle.try_send(proof, RemoveAllocationCommand{pid, address}));
    };
    remove(64);  // never reported
    add(64);
    remove(128);  // never reported
    remove(64);
    remove(64);  // reported once, removed already
    add(64);     // the same address, sampled again
    remove(64);
    std::vector<std::string> queued;
    while (auto command = child.receiver.try_receive()) {
        if (const auto* added = command->get_if<AddAllocationCommand>()) {
            queued.push_back(fmt::format("add {}", added->address));
        } else if (const auto* removed = command->get_if<RemoveAllocationCommand>()) {
            queued.push_back(fmt::format("remove {}", removed->address));
        }
    }
    EXPECT_THAT(queued, ::testing::ElementsAre("add 64", "remove 64", "add 64", "remove 64"));
}

// Nobody reads the child's queue (its first process is stopped, say): once the commands waiting
// in it reach the bound, the child stops tracking with one message, and what was queued goes.
TEST_F(SendToStateThreadTest, AChildWhoseQueueReachesItsBoundStopsWithOneMessage) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    handle.start_thread(false, &configuration, proof);
    const std::string mib(1 << 20, 'x');
    ::testing::internal::CaptureStderr();
    size_t sent = 0;
    for (; handle.is_tracking() && sent < 1000; ++sent) {
        handle.register_function(proof, FunctionId(sent), mib, "f", Linetable());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    // 63 commands of a little over 1 MiB fit within 64 MiB; the 64th does not.
    EXPECT_EQ(sent, 64u);
    EXPECT_EQ(log,
              "=Quorvex= More than 64 MiB of this process's memory-tracking commands wait for "
              "the first profiled process, which does not keep up; this process's memory is not "
              "tracked any more.\n");
    EXPECT_TRUE(broken.is_broken());
    EXPECT_EQ(configuration.receiver.try_receive().error(), channel::TryRecvError::Disconnected);
    EXPECT_EQ(configuration.receiver.size(), 0u);
}

TEST_F(SendToStateThreadTest, MemoryQueryReplyDroppedUnansweredReturnsAtOnce) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    handle.start_thread(false, &configuration, proof);
    // The child's channel thread cannot forward a local-only command and drops it.
    std::thread channel_thread([&] { (void)configuration.receiver.receive(); });
    const auto start = Clock::now();
    EXPECT_EQ(handle.get_current_allocated_memory(proof), std::nullopt);
    EXPECT_LT(seconds_since(start), 5.0);
    channel_thread.join();
    EXPECT_FALSE(broken.is_broken());
    EXPECT_TRUE(handle.is_tracking());
}

TEST_F(SendToStateThreadTest, MemoryQueryNoticesALostStateThreadAndAborts) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    handle.start_thread(false, &configuration, proof);
    std::optional<TrackingCommandEnum> held;
    std::thread channel_thread([&] {
        auto command = configuration.receiver.receive();
        if (command) held.emplace(std::move(*command));  // keeps the reply end open
        auto gone = std::move(configuration.receiver);
    });
    const auto start = Clock::now();
    EXPECT_EQ(handle.get_current_allocated_memory(proof), std::nullopt);
    EXPECT_LT(seconds_since(start), 5.0);
    channel_thread.join();
    EXPECT_TRUE(broken.is_broken());
    EXPECT_FALSE(handle.is_tracking());
}

TEST_F(SendToStateThreadTest, MemoryQueryWithoutReplyGivesUpAfterItsBoundedWait) {
    const auto proof = allocator::prevent_tracking();
    ChildChannel configuration = child_channel();
    handle.start_thread(false, &configuration, proof);
    const auto start = Clock::now();
    // The query stays queued, unanswered, with its reply end open: 1,001 empty waits of 10 ms.
    EXPECT_EQ(handle.get_current_allocated_memory(proof), std::nullopt);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 10.0);
    EXPECT_LT(waited, 120.0);
    EXPECT_EQ(configuration.receiver.size(), 1u);
    EXPECT_FALSE(broken.is_broken());
}

TEST_F(SendToStateThreadTest, ShutdownInAChildWaitsForTheChannelThreadAtMostAboutASecond) {
    const auto proof = allocator::prevent_tracking();
    {
        // No channel thread reads the queue: after about a second the queue is closed, and what
        // it still held is dropped.
        ChildChannel configuration = child_channel();
        handle.start_thread(false, &configuration, proof);
        handle.reset(proof);
        const auto start = Clock::now();
        handle.shutdown(&configuration);
        const double waited = seconds_since(start);
        EXPECT_GE(waited, 1.0) << "1,000 sleeps of 1 ms";
        EXPECT_LT(waited, 30.0);
        EXPECT_FALSE(handle.is_tracking());
        EXPECT_EQ(configuration.receiver.try_receive().error(),
                  channel::TryRecvError::Disconnected);
    }
    {
        SendToStateThread other(broken);
        ChildChannel configuration = child_channel();
        other.start_thread(false, &configuration, proof);
        std::thread channel_thread([&] {
            // The channel thread ends its connection once the handle has let go of its sender.
            (void)configuration.receiver.receive();
            configuration.done->store(true, std::memory_order_release);
        });
        const auto start = Clock::now();
        other.shutdown(&configuration);
        EXPECT_LT(seconds_since(start), 0.9);
        channel_thread.join();
        EXPECT_FALSE(other.is_tracking());
    }
    {
        SendToStateThread parent(broken);
        Configuration configuration = parent_configuration();
        parent.start_thread(configuration, proof);
        parent.shutdown(nullptr);
        EXPECT_FALSE(parent.is_tracking());
    }
    EXPECT_FALSE(broken.is_broken());
}

// ---------------------------------------------------------------------------------------------
// Scenarios in a process of their own.

class StateThreadProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void require(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "scenario check failed: %s\n", what.c_str());
        std::fflush(stderr);
        _exit(1);
    }
}

std::string read_file(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

// Starts UPDATE_STATE from a configuration loaded from the environment, sends a reset and a
// memory query, and returns what the state thread wrote to standard output meanwhile.
std::string run_state_thread_capturing_stdout() {
    ::unsetenv("__QUORVEX_IPC_DIRECTORY");
    std::FILE* captured = std::tmpfile();
    require(captured != nullptr, "tmpfile");
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(captured), STDOUT_FILENO);
    {
        Result<Configuration> configuration = Configuration::load();
        require(configuration.has_value(), "configuration loads");
        const auto proof = allocator::prevent_tracking();
        UPDATE_STATE->start_thread(*configuration, proof);
        UPDATE_STATE->reset(proof);
        // The query's reply comes after both commands were printed and run.
        require(UPDATE_STATE->get_current_allocated_memory(proof).has_value(), "query answered");
    }
    ::dup2(saved_stdout, STDOUT_FILENO);
    return read_file(captured);
}

void trace_scenario() {
    ::setenv("QUORVEX_TRACE", "1", 1);
    const std::string out = run_state_thread_capturing_stdout();
    require(out ==
                "COMMAND: ResetCommand(ResetCommand)\n"
                "COMMAND: GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { "
                "sender: Sender { .. } })\n",
            "trace lines, got: " + out);
    _exit(0);
}

void no_trace_scenario(const char* value) {
    if (value == nullptr) {
        ::unsetenv("QUORVEX_TRACE");
    } else {
        ::setenv("QUORVEX_TRACE", value, 1);
    }
    const std::string out = run_state_thread_capturing_stdout();
    require(out.empty(), "no output, got: " + out);
    _exit(0);
}

TEST_F(StateThreadProcessTest, TraceEnvironmentVariablePrintsEachCommand) {
    EXPECT_EXIT(trace_scenario(), ExitedWithCode(0), "");
    EXPECT_EXIT(no_trace_scenario(nullptr), ExitedWithCode(0), "");
    EXPECT_EXIT(no_trace_scenario("yes"), ExitedWithCode(0), "");
}

void fork_scenario() {
    ::unsetenv("__QUORVEX_IPC_DIRECTORY");
    Result<Configuration> configuration = Configuration::load();
    require(configuration.has_value(), "configuration loads");
    const auto proof = allocator::prevent_tracking();
    UPDATE_STATE->start_thread(*configuration, proof);
    require(UPDATE_STATE->is_tracking(), "parent tracks");
    const pid_t child = ::fork();
    require(child >= 0, "fork");
    if (child == 0) {
        // What the fork handler does first: the child starts again from not started, without
        // touching the parent's handle (whose lock another thread may have held at the fork).
        reinitialize_UPDATE_STATE_static();
        if (UPDATE_STATE->is_tracking()) _exit(2);
        if (!UPDATE_STATE->try_send(proof, ResetCommand{})) _exit(3);
        _exit(0);
    }
    int status = 0;
    require(::waitpid(child, &status, 0) == child, "waitpid");
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, fmt::format("child status {}", status));
    require(UPDATE_STATE->is_tracking(), "parent still tracks");
    require(UPDATE_STATE->get_current_allocated_memory(proof).has_value(), "parent answered");
    _exit(0);
}

TEST_F(StateThreadProcessTest, AForkedChildStartsFromANewHandle) {
    EXPECT_EXIT(fork_scenario(), ExitedWithCode(0), "");
}

// A Python thread that waits for the state thread (the interpreter lock released) while the
// interpreter finalises. When its wait ends, taking the lock back ends the thread: CPython unwinds
// it (a forced unwind), through the wait and the code that called it, which must let the unwind
// pass; the process then exits as it would without the waiting thread.
struct FinalisingWait {
    bool dump = false;
    tracker::ProfilingBroken broken;
    SendToStateThread handle{broken};
    ChildChannel configuration = child_channel();
    // The thread's request, held so that its reply end stays open until the interpreter
    // finalises.
    std::optional<TrackingCommandEnum> held;
    std::atomic<bool> returned{false};
    std::atomic<bool> left{false};
};
FinalisingWait* FINALISING = nullptr;  // the scenario's, never destroyed

// Called by the Python thread.
PyObject* wait_for_the_state_thread(PyObject*, PyObject*) {
    struct MarkLeft {
        ~MarkLeft() { FINALISING->left = true; }
    } mark;
    const auto proof = allocator::prevent_tracking();
    if (FINALISING->dump) {
        FINALISING->handle.dump(proof,
                                std::make_unique<RecordingJob>(std::make_shared<JobEvents>()));
    } else {
        (void)FINALISING->handle.get_current_allocated_memory(proof);
    }
    FINALISING->returned = true;
    Py_RETURN_NONE;
}

// Last in the interpreter's finalisation: the reply end goes, the thread's wait ends.
void release_the_waiting_thread() {
    FINALISING->held.reset();
    const auto deadline = Clock::now() + seconds(60);
    while (!FINALISING->left && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
}

void finalising_wait_scenario(bool dump) {
    testing::ensure_python();
    FINALISING = new FinalisingWait();
    FINALISING->dump = dump;
    const auto proof = allocator::prevent_tracking();
    FINALISING->handle.start_thread(false, &FINALISING->configuration, proof);
    static PyMethodDef method = {"wait_for_the_state_thread", &wait_for_the_state_thread,
                                 METH_NOARGS, nullptr};
    {
        testing::PythonLock lock;
        PyObject* function = PyCFunction_New(&method, nullptr);
        require(function != nullptr, "function object");
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        require(PyDict_SetItemString(globals, "wait_for_the_state_thread", function) == 0,
                "function in __main__");
        Py_DECREF(function);
    }
    require(testing::run_python("import threading\n"
                                "threading.Thread(target=wait_for_the_state_thread, "
                                "daemon=True).start()\n"),
            "thread started");
    // Once the request is here, the thread goes on to wait with the lock released: the lock
    // taken below is the thread's released one.
    auto request = FINALISING->configuration.receiver.receive();
    require(request.has_value(), "the thread's request arrives");
    FINALISING->held.emplace(std::move(*request));
    require(Py_AtExit(release_the_waiting_thread) == 0, "Py_AtExit");
    PyGILState_Ensure();
    require(Py_FinalizeEx() == 0, "finalisation");
    require(FINALISING->left, "the waiting thread ended");
    require(!FINALISING->returned, "the waiting thread was ended, not returned to Python");
    _exit(0);
}

TEST_F(StateThreadProcessTest, AThreadWaitingWhileTheInterpreterFinalisesEndsQuietly) {
    EXPECT_EXIT(finalising_wait_scenario(/*dump=*/false), ExitedWithCode(0), "");
    EXPECT_EXIT(finalising_wait_scenario(/*dump=*/true), ExitedWithCode(0), "");
}

#ifdef QUORVEX_ASSERTIONS

enum class Operation { RegisterFunction, Reset, Dump, DumpWait, MemoryQuery };

// With the failpoint `name` selected: runs the operation on a child handle and checks whether a
// panic left it and what was sent.
void failpoint_scenario(const char* name, Operation operation, bool panic_escapes) {
    ::setenv("QUORVEX_FAILPOINT", name, 1);
    tracker::install_panic_hook();
    tracker::ProfilingBroken broken;
    SendToStateThread handle(broken);
    ChildChannel configuration = child_channel();
    const auto proof = allocator::prevent_tracking();
    handle.start_thread(false, &configuration, proof);
    bool escaped = false;
    try {
        switch (operation) {
            case Operation::RegisterFunction:
                handle.register_function(proof, FunctionId(1), "a.py", "f", Linetable());
                break;
            case Operation::Reset:
                handle.reset(proof);
                break;
            case Operation::Dump:
            case Operation::DumpWait:
                handle.dump(proof, std::make_unique<RecordingJob>(std::make_shared<JobEvents>()));
                break;
            case Operation::MemoryQuery:
                (void)handle.get_current_allocated_memory(proof);
                break;
        }
    } catch (const Panic&) {
        escaped = true;
    }
    require(escaped == panic_escapes, "panic escapes as expected");
    require(tracker::PROFILING_BROKEN.is_broken(), "the panic hook marked profiling broken");
    // The handle's lock was released while unwinding.
    require(handle.is_tracking(), "handle still running");
    const size_t queued = configuration.receiver.size();
    const bool sent = operation == Operation::DumpWait || operation == Operation::MemoryQuery;
    require(queued == (sent ? 1u : 0u), fmt::format("{} command(s) queued", queued));
    _exit(0);
}

TEST_F(StateThreadProcessTest, PanicsInSendingOperationsAreCaughtExceptInTheMemoryQuery) {
    EXPECT_EXIT(failpoint_scenario("api_try_send", Operation::RegisterFunction, false),
                ExitedWithCode(0), "Failpoint injected: api_try_send");
    EXPECT_EXIT(failpoint_scenario("api_try_send", Operation::Reset, false), ExitedWithCode(0), "");
    EXPECT_EXIT(failpoint_scenario("dump_svgs", Operation::Dump, false), ExitedWithCode(0), "");
    EXPECT_EXIT(failpoint_scenario("wait_for_recv", Operation::DumpWait, false), ExitedWithCode(0),
                "");
    EXPECT_EXIT(failpoint_scenario("wait_for_recv", Operation::MemoryQuery, true),
                ExitedWithCode(0), "Failpoint injected: wait_for_recv");
}

#endif

}  // namespace
}  // namespace quorvex::tracker
