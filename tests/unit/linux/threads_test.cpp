/*
 * Tests Linux helpers that map a /proc stat state letter to a ThreadStatus, parse stat records
 * whose command name holds spaces or parentheses, read a process and its tasks into
 * ProcessInformation, and return kernel thread ids. FakeProc builds a proc-like tree in a
 * temporary directory so ProcessInformation can be pointed at a chosen root, while the last test
 * reads the real /proc and checks the states of threads it parks or keeps busy.
 */
#include "linux/threads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "performance/keep_libpython.h"

namespace quorvex::linux {
namespace {

namespace fs = std::filesystem;

TEST(Linux, StateLettersMapToStatuses) {
    struct Case {
        char letter;
        ThreadStatus status;
    };
    // Only 'R', 'S' and 'D' get statuses of their own; every other letter, including lowercase 'r'
    // and 's', maps to Other.
    const Case cases[] = {
        {'R', ThreadStatus::Running},         {'S', ThreadStatus::Waiting},
        {'D', ThreadStatus::Uninterruptible}, {'I', ThreadStatus::Other},
        {'T', ThreadStatus::Other},           {'t', ThreadStatus::Other},
        {'Z', ThreadStatus::Other},           {'X', ThreadStatus::Other},
        {'x', ThreadStatus::Other},           {'K', ThreadStatus::Other},
        {'W', ThreadStatus::Other},           {'P', ThreadStatus::Other},
        {'r', ThreadStatus::Other},           {'s', ThreadStatus::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thread_status_from_state(c.letter), c.status) << c.letter;
    }
}

TEST(Linux, StatRecordsWithAwkwardCommandNames) {
    struct Case {
        const char* record;
        std::optional<char> state;
    };
    // The name ends at the last ')' and must be followed by a space and the state letter: "14 (a)
    // b) (c) t 5" gives 't', while "12 (name)S 1" and "13 (name)" have no letter after a space and
    // give nothing.
    const Case cases[] = {
        {"1234 (python3.9) S 1 1234 1234 0 -1 4194560 1000", 'S'},
        {"7 (a b c) R 1 2 3", 'R'},
        {"8 (evil) D (x)) Z 1 2 3", 'Z'},  // the last ')' ends the name
        {"9 ()) I 0", 'I'},
        {"10 () D 0", 'D'},
        {"11 (no close paren S 1", std::nullopt},
        {"12 (name)S 1", std::nullopt},
        {"13 (name)", std::nullopt},
        {"", std::nullopt},
        {"14 (a) b) (c) t 5", 't'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_stat_state(c.record), c.state) << c.record;
    }
}

TEST(Linux, StatFieldsGiveTheStateAndTheStartTime) {
    // Fields 4 to 21 are "1" here; the start time is the 22nd field.
    const std::string middle = " 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 ";
    const struct {
        std::string record;
        std::optional<char> state;
        uint64_t start_time;
    } cases[] = {
        {"7 (python3.9) S" + middle + "123456 0 0\n", 'S', 123456},
        {"7 (a) b) Z" + middle + "99\n", 'Z', 99},  // the last field, before the line end
        {"7 (a) b) Z" + middle + "99", 'Z', 99},
        {"7 (short) R 1 2 3\n", std::nullopt, 0},
        {"7 (bad) R" + middle + "12x 0\n", std::nullopt, 0},
        {"no name at all", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const std::optional<StatFields> fields = parse_stat_fields(c.record);
        ASSERT_EQ(fields.has_value(), c.state.has_value()) << c.record;
        if (!fields) continue;
        EXPECT_EQ(fields->state, *c.state) << c.record;
        EXPECT_EQ(fields->start_time, c.start_time) << c.record;
    }
}

class FakeProc : public ::testing::Test {
  protected:
    void SetUp() override {
        // A per-process directory name keeps test processes running side by side apart, and
        // removing it first clears leftovers from an earlier run.
        root_ = fs::path(::testing::TempDir()) / fmt::format("fakeproc-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, const std::string& contents) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
    }

    fs::path root_;
};

TEST_F(FakeProc, ReadsTheProcessAndItsTasks) {
    // The process record says 'R' while task 42 says 'S', which shows which record the main
    // thread's entry uses.
    write(root_ / "42/stat", "42 (main) thing) R 1 42\n");
    write(root_ / "42/task/42/stat", "42 (main) thing) S 1 42\n");
    write(root_ / "42/task/43/stat", "43 (worker 1) D 1 42\n");
    write(root_ / "42/task/44/stat", "44 (kworker) I 1 42\n");
    // The unreadable record, the task directory without a stat file and the non-numeric name are
    // all left out, leaving 3 tasks.
    write(root_ / "42/task/45/stat", "garbage");   // unreadable record: left out
    fs::create_directories(root_ / "42/task/46");  // ended between listing and reading
    fs::create_directories(root_ / "42/task/notanumber");

    ProcessInformation info(root_.string());
    // Nothing is known about a process until refresh_process has read it.
    EXPECT_EQ(info.process(42), nullptr);
    ASSERT_TRUE(info.refresh_process(42));
    const ProcessRecord* process = info.process(42);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->state, 'R');
    EXPECT_EQ(process->tasks.size(), 3u);

    auto statuses = get_thread_statuses(*process);
    EXPECT_EQ(statuses.size(), 3u);
    // The main thread's entry is the process record's state, not the task's.
    EXPECT_EQ(statuses.at(ThreadId{42}), ThreadStatus::Running);
    EXPECT_EQ(statuses.at(ThreadId{43}), ThreadStatus::Uninterruptible);
    EXPECT_EQ(statuses.at(ThreadId{44}), ThreadStatus::Other);

    // A process that went away is forgotten at its next refresh.
    fs::remove_all(root_ / "42");
    // A failed refresh also drops the record kept from the earlier one; a pid never seen returns
    // false as well.
    EXPECT_FALSE(info.refresh_process(42));
    EXPECT_EQ(info.process(42), nullptr);
    EXPECT_FALSE(info.refresh_process(7));
}

TEST(Linux, GettidIsTheKernelThreadId) {
    // The main thread's kernel id equals the pid, while any other thread's differs from it.
    EXPECT_EQ(gettid().value, static_cast<uint64_t>(::getpid()));
    uint64_t other = 0;
    std::thread([&] { other = gettid().value; }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, static_cast<uint64_t>(::getpid()));
}

TEST(Linux, OwnThreadsShowTheirStates) {
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::atomic<uint64_t> waiter_id{0};
    std::atomic<uint64_t> spinner_id{0};
    std::atomic<bool> stop{false};

    // The waiter blocks on the condition variable, so it should show as S (Waiting).
    std::thread waiter([&] {
        waiter_id = gettid().value;
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
    });
    // The spinner never blocks, so it stays R whether running or waiting for a CPU.
    std::thread spinner([&] {
        spinner_id = gettid().value;
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });

    ProcessInformation info;
    const auto pid = static_cast<uint64_t>(::getpid());
    // Await the blocked thread reaching its wait (generous deadline, no fixed sleep).
    std::optional<ThreadStatus> waiter_status;
    std::optional<ThreadStatus> spinner_status;
    // Polls for up to 20 s, since the waiter reaches its wait at an unknown time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(info.refresh_process(pid));
        auto statuses = get_thread_statuses(*info.process(pid));
        auto w = statuses.find(ThreadId{waiter_id});
        auto s = statuses.find(ThreadId{spinner_id});
        waiter_status = w == statuses.end() ? std::nullopt : std::optional(w->second);
        spinner_status = s == statuses.end() ? std::nullopt : std::optional(s->second);
        // The reading thread itself is running while it reads.
        EXPECT_EQ(statuses.at(gettid()), ThreadStatus::Running);
        // The spinner only has to appear, because a busy thread shows R whether it is on a CPU or
        // not.
        if (waiter_status == ThreadStatus::Waiting && spinner_status) break;
        std::this_thread::yield();
    }
    EXPECT_EQ(waiter_status, ThreadStatus::Waiting);
    // A busy thread is running or runnable: R either way.
    EXPECT_EQ(spinner_status, ThreadStatus::Running);

    // release is set under the mutex so the waiter's predicate sees it once woken, and stop ends
    // the spinner's loop before both joins.
    stop = true;
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    waiter.join();
    spinner.join();
}

}  // namespace
}  // namespace quorvex::linux
