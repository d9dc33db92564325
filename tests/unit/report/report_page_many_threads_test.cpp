// The report of a thread-per-request job, as the report writer makes it through the real archive:
// 2,500 threads of three ticks each, ten new ones every tick, beside a main thread that runs
// throughout. The report draws the busiest threads one by one, up to DRAWN_THREADS, and sums the
// others in one chart that says how many they were; its files stay few and small. With
// QUORVEX_MANY_THREADS_REPORT_DIR set the report goes there and is kept: the browser test opens
// it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report/report_writer.h"
#include "report/sample_job.h"
#include "support/embedded_python.h"
#include "vrk_client/store.h"
#include "vrk_crypt/encryption.h"

namespace quorvex::report {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::add_function;
using quorvex::testing::Callstack;
using quorvex::testing::FunctionId;
using quorvex::testing::stack_of;

constexpr uint64_t kRequests = 2'500;
constexpr uint64_t kPerTick = 10;
constexpr uint64_t kTicksPerRequest = 3;
constexpr uint64_t kMainThread = 3'000'000;
constexpr uint64_t kFirstRequestThread = 3'000'001;
constexpr uintmax_t MB = 1'000'000;

// Every tick: the main thread accepting, and each request thread that lives then handling its
// request (parsing on its first tick, waiting for its answer after).
class RequestSources final : public performance::SampleSources {
  public:
    uint64_t ticks() const { return kRequests / kPerTick + kTicksPerRequest - 1; }

    std::vector<std::pair<linux::ThreadId, Callstack>> python_callstacks() override {
        const uint64_t tick = next_++;
        std::vector<std::pair<linux::ThreadId, Callstack>> stacks;
        stacks.emplace_back(linux::ThreadId{kMainThread}, stack_of({{1, 30}, {2, 32}}));
        for (uint64_t age = 0; age < kTicksPerRequest && age <= tick; ++age) {
            const uint64_t started = tick - age;
            for (uint64_t i = 0; i < kPerTick; ++i) {
                const uint64_t request = started * kPerTick + i;
                if (request >= kRequests) break;
                stacks.emplace_back(
                    linux::ThreadId{kFirstRequestThread + request},
                    age == 0 ? stack_of({{3, 21}, {4, 11}}) : stack_of({{3, 22}, {5, 16}}));
            }
        }
        return stacks;
    }
    std::function<std::optional<FunctionId>(linux::ThreadId)> native_thread_snapshot() override {
        return [](linux::ThreadId) { return std::optional<FunctionId>(); };
    }

  private:
    uint64_t next_ = 0;
};

TEST(ManyThreadsReport, DrawsTheBusiestThreadsAndSumsTheRest) {
    quorvex::testing::ensure_python();
    const char* requested = ::getenv("QUORVEX_MANY_THREADS_REPORT_DIR");
    const fs::path directory = requested != nullptr && *requested != '\0'
                                   ? fs::path(requested)
                                   : fs::path(::testing::TempDir()) / "quorvex-many-threads";
    fs::remove_all(directory);

    tracker::TrackerState state;
    add_function(state, 1, "/app/server.py", "serve");
    add_function(state, 2, "/app/server.py", "accept");
    add_function(state, 3, "/app/server.py", "handle");
    add_function(state, 4, "/app/server.py", "parse");
    add_function(state, 5, "/app/server.py", "answer");

    auto sources = std::make_unique<RequestSources>();
    const uint64_t ticks = sources->ticks();
    auto inner = std::make_shared<performance::PerformanceTrackerInner>(std::move(sources));
    performance::PerformanceTracker tracker(inner,
                                            std::make_shared<performance::SteadySamplerClock>());
    tracker.stop();
    tracker.join();
    for (uint64_t tick = 0; tick < ticks; ++tick) inner->add_all_samples();

    const auto generate = [&](vrk_crypt::Archiver& archive) -> Status {
        QUORVEX_TRY(archive.add_file("report.json", std::string_view("{}")));
        return write_report(state, tracker, archive, "many-threads",
                            std::chrono::system_clock::now() - std::chrono::seconds(12));
    };
    const auto stored =
        vrk_client::store_and_upload_report(nullptr, generate, std::chrono::seconds(0), directory,
                                            vrk_crypt::encryption::generate_combo_key());
    ASSERT_TRUE(stored) << stored.error().chain();

    size_t thread_files = 0;
    size_t files = 0;
    uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        total += entry.file_size();
        if (entry.path().filename().string().starts_with("thread-")) ++thread_files;
    }
    std::cout << files << " files, " << total << " bytes\n";
    EXPECT_EQ(thread_files, performance::DRAWN_THREADS);
    EXPECT_LT(files, performance::DRAWN_THREADS + 20);
    EXPECT_LT(total, 25 * MB);

    // The page: a timeline for every drawn thread, the main thread first (it ran longest), and
    // one chart of the others, after the timelines, saying how many.
    std::ifstream page_file(directory / "index.html");
    std::stringstream page;
    page << page_file.rdbuf();
    const std::string html = page.str();
    const std::regex timeline("<h5 class=\"timeline-headline\">Thread (\\d+) timeline</h5>");
    std::vector<uint64_t> drawn;
    for (std::sregex_iterator it(html.begin(), html.end(), timeline), end; it != end; ++it) {
        drawn.push_back(std::stoull((*it)[1].str()));
    }
    ASSERT_EQ(drawn.size(), performance::DRAWN_THREADS);
    EXPECT_EQ(drawn.front(), kMainThread);
    const uint64_t others = kRequests + 1 - performance::DRAWN_THREADS;
    const std::string others_title = performance::report::other_threads_title(others);
    EXPECT_EQ(others_title, std::to_string(others) + " other threads (not drawn one by one), summed");
    const size_t chart = html.find(others_title);
    ASSERT_NE(chart, std::string::npos);
    EXPECT_GT(chart, html.rfind("timeline</h5>"));
    EXPECT_TRUE(fs::exists(directory / "performance" /
                           ("other-threads-" + std::to_string(::getpid()) + ".svg")));
}

}  // namespace
}  // namespace quorvex::report
