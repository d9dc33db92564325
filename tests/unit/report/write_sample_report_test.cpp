// Writes a whole report of a small job through the real archive (encrypted, compressed, then
// unpacked into a directory) and checks that the directory holds exactly what was written. With
// QUORVEX_SAMPLE_REPORT_DIR set, the report goes there and is kept: the browser test opens it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_report/report_directory.h"
#include "report/report_writer.h"
#include "report/sample_job.h"
#include "support/embedded_python.h"
#include "vrk_client/store.h"
#include "vrk_crypt/encryption.h"

namespace quorvex::report {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::add_function;
using quorvex::testing::allocate;
using quorvex::testing::Callstack;
using quorvex::testing::FunctionId;
using quorvex::testing::stack_of;

// Job text that must reach the page as text only.
constexpr const char* kJobId = "<script>alert('job')</script> & \"co\"";

// Python stacks that change from tick to tick, so that the timelines have something to show:
// a main thread that alternates between two phases and a worker that starts late.
class PhasedSources final : public performance::SampleSources {
  public:
    explicit PhasedSources(std::optional<FunctionId> native_library)
        : native_library_(native_library) {}

    std::vector<std::pair<linux::ThreadId, Callstack>> python_callstacks() override {
        const int tick = ticks_++;
        std::vector<std::pair<linux::ThreadId, Callstack>> stacks;
        stacks.emplace_back(linux::gettid(), tick % 10 < 6 ? stack_of({{1, 3}, {2, 5}, {3, 2}})
                                                           : stack_of({{1, 4}, {4, 2}, {7, 1}}));
        if (tick >= 8) {
            stacks.emplace_back(linux::ThreadId{4'000'001},
                                tick % 4 < 2 ? stack_of({{5, 2}, {6, 3}}) : stack_of({{5, 3}}));
        }
        return stacks;
    }
    std::function<std::optional<FunctionId>(linux::ThreadId)> native_thread_snapshot() override {
        const std::optional<FunctionId> library = native_library_;
        return [library](linux::ThreadId) { return library; };
    }

  private:
    std::atomic<int> ticks_{0};
    const std::optional<FunctionId> native_library_;
};

// Forwards to the real archive and notes every path.
class RecordingArchiver final : public vrk_crypt::Archiver {
  public:
    explicit RecordingArchiver(vrk_crypt::Archiver& target) : target_(target) {}
    using vrk_crypt::Archiver::add_file;
    Status add_file(std::string_view path, std::span<const uint8_t> contents) override {
        paths.emplace_back(path);
        return target_.add_file(path, contents);
    }
    Status finish() override { return target_.finish(); }
    std::vector<std::string> paths;

  private:
    vrk_crypt::Archiver& target_;
};

std::set<std::string> files_under(const fs::path& directory) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), directory).string());
    }
    return files;
}

TEST(SampleReport, IsWrittenArchivedAndUnpackedWhole) {
    quorvex::testing::ensure_python();
    const char* requested = ::getenv("QUORVEX_SAMPLE_REPORT_DIR");
    const fs::path directory = requested != nullptr && *requested != '\0'
                                   ? fs::path(requested)
                                   : fs::path(::testing::TempDir()) / "quorvex-sample-report";
    fs::remove_all(directory);

    // Source files, so that the pictures show source lines too.
    const fs::path sources = fs::path(::testing::TempDir()) / "quorvex-sample-sources";
    fs::create_directories(sources);
    std::ofstream(sources / "train.py") << "import model\n\ndef main():\n    model.fit()\n"
                                           "    model.save()\n";
    std::ofstream(sources / "model.py") << "import numpy as np\n\ndef fit():\n"
                                           "    x = np.zeros((4096, 4096))\n    return x @ x\n";

    tracker::TrackerState state;
    add_function(state, 1, (sources / "train.py").string(), "main");
    add_function(state, 2, (sources / "model.py").string(), "fit");
    add_function(state, 3, "/usr/lib/python3.9/json/decoder.py", "raw_decode");
    add_function(state, 4, (sources / "model.py").string(), "save");
    add_function(state, 5, "/app/worker.py", "run");
    add_function(state, 6, "/app/worker.py", "<lambda>");
    add_function(state, 7, "/app/<odd & \"name\">.py", "<script>alert('function')</script>");
    add_function(state, 900, "/usr/lib/x86_64-linux-gnu/libopenblas.so.0", "[native]");
    allocate(state, 0x10000, 128 << 20, stack_of({{1, 4}, {2, 4}}));
    allocate(state, 0x20000, 24 << 20, stack_of({{1, 5}, {4, 2}}));
    allocate(state, 0x30000, 3 << 20, stack_of({{1, 5}, {4, 2}, {7, 1}}));
    allocate(state, 0x40000, 8 << 20, stack_of({{5, 2}, {6, 3}}));
    state.tracker.free_allocation(quorvex::testing::ProcessUid(1), 0x40000);

    // A thread outside Python, counted as a native thread of the library while the ticks run.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread native([&] {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    });

    auto inner = std::make_shared<performance::PerformanceTrackerInner>(
        std::make_unique<PhasedSources>(FunctionId(900)));
    performance::PerformanceTracker tracker(inner,
                                            std::make_shared<performance::SteadySamplerClock>());
    tracker.stop();
    tracker.join();
    for (int tick = 0; tick < 40; ++tick) inner->add_all_samples();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    native.join();

    std::vector<std::string> written;
    const auto generate = [&](vrk_crypt::Archiver& archive) -> Status {
        RecordingArchiver recording(archive);
        QUORVEX_TRY(recording.add_file("report.json", std::string_view("{}")));
        const Status result =
            write_report(state, tracker, recording, kJobId,
                         std::chrono::system_clock::now() - std::chrono::seconds(2));
        written = recording.paths;
        return result;
    };
    const auto stored =
        vrk_client::store_and_upload_report(nullptr, generate, std::chrono::seconds(0), directory,
                                            vrk_crypt::encryption::generate_combo_key());
    ASSERT_TRUE(stored) << stored.error().chain();

    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "index.html");
    // Beside the report's files, its directory holds only the report's list of them.
    std::set<std::string> expected_files(written.begin(), written.end());
    expected_files.insert(std::string(local_report::kReportListName));
    EXPECT_EQ(files_under(directory), expected_files);
    // What the start-up check looks for is what every report writes.
    for (const std::string_view always : local_report::kReportFiles) {
        EXPECT_NE(std::find(written.begin(), written.end(), always), written.end()) << always;
    }
    for (const char* expected : {"performance/thread-1.svg", "performance/thread-2.svg",
                                 "performance/nativethreads-1.svg"}) {
        EXPECT_NE(std::find(written.begin(), written.end(), expected), written.end()) << expected;
    }
}

}  // namespace
}  // namespace quorvex::report
