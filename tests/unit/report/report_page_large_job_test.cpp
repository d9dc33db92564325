// The report of a long test-suite run, as the report writer makes it through the real archive:
// ten minutes of one thread (12,766 ticks) running about a thousand tests under a deep test
// runner, 2,212 distinct deep stacks with source lines, leaves shared by many callers, and
// thousands of allocations on such stacks at the peak. Every picture must stay small enough for
// a browser to open and search it smoothly, and the whole report too, while the pictures still
// show what one reads from them. With QUORVEX_LARGE_REPORT_DIR set the report goes there and is
// kept: the browser test opens it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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
using quorvex::testing::allocate;
using quorvex::testing::Callstack;
using quorvex::testing::FunctionId;
using quorvex::testing::stack_of;

constexpr size_t kTicks = 12'766;  // ten minutes of 47 ms ticks
constexpr size_t kDistinctStacks = 2'212;
constexpr size_t kRunnerDepth = 38;
constexpr size_t kTests = 1'000;
constexpr size_t kLibraryFunctions = 600;
constexpr size_t kLeaves = 150;
constexpr size_t kAllocations = 600;
constexpr uintmax_t MB = 1'000'000;

// A fixed sequence, so that every run writes the same report.
class Random {
  public:
    uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    size_t between(size_t low, size_t high) { return low + below(high - low + 1); }

  private:
    uint64_t state_ = 31;
};

using Frames = std::vector<std::pair<uint64_t, uint32_t>>;

// The functions of the suite, in source files written for the job so that every frame has its
// source line: the runner's (ids 1..), the tests', the library's and the hot leaves'.
struct Suite {
    uint64_t runner = 1;
    uint64_t tests = runner + kRunnerDepth;
    uint64_t library = tests + kTests;
    uint64_t leaves = library + kLibraryFunctions;
    uint64_t end = leaves + kLeaves;
    // The line of each function's call, by id.
    std::vector<uint32_t> line;

    Suite(tracker::TrackerState& state, const fs::path& sources) {
        fs::create_directories(sources);
        line.assign(end, 0);
        const auto write = [&](uint64_t first, uint64_t last, const std::string& file,
                               const std::string& prefix, const std::string& text) {
            std::ostringstream source;
            for (uint64_t id = first; id < last; ++id) {
                // Each function two lines: its head and the line that calls on.
                source << "def " << prefix << id << "(self, request, *args, **kwargs):\n"
                       << text << "  # " << id << "\n";
                line[id] = static_cast<uint32_t>(2 * (id - first) + 2);
                add_function(state, id, (sources / file).string(), prefix + std::to_string(id));
            }
            std::ofstream(sources / file) << source.str();
        };
        write(runner, tests, "runner.py", "pytest_runtest_call_",
              "    return self._hookexec(self.name, self.get_hookimpls(), kwargs, firstresult)");
        write(tests, library, "test_suite.py", "test_case_",
              "    assert compute(request.param, mode='fast', cache=cache) == expected_value");
        write(library, leaves, "library.py", "library_function_",
              "    result = self.transform(value, options=options, cache=self._cache)");
        write(leaves, end, "leaves.py", "leaf_",
              "    return _compile(pattern, flags).match(string, pos, endpos)");
    }

    Frames runner_frames() const {
        Frames frames;
        for (uint64_t id = runner; id < tests; ++id) frames.emplace_back(id, line[id]);
        return frames;
    }
};

// One test's stacks: the runner, the test, a chain of library calls and a leaf. Popular leaves
// are shared by many chains, as a suite's hot functions are.
Frames test_stack(const Suite& suite, Random& random, size_t test) {
    Frames frames = suite.runner_frames();
    const uint64_t id = suite.tests + test;
    frames.emplace_back(id, suite.line[id]);
    const size_t depth = random.between(2, 25);
    for (size_t i = 0; i < depth; ++i) {
        const uint64_t f = suite.library + random.below(kLibraryFunctions);
        frames.emplace_back(f, suite.line[f]);
    }
    const size_t leaves = std::array<size_t, 3>{10, 40, kLeaves}[random.below(3)];
    const uint64_t leaf = suite.leaves + random.below(leaves);
    frames.emplace_back(leaf, suite.line[leaf]);
    return frames;
}

// The main thread runs the tests one after the other: a test takes a few ticks or, now and
// then, many, and moves between its own few stacks meanwhile.
class SuiteSources final : public performance::SampleSources {
  public:
    explicit SuiteSources(const Suite& suite) {
        Random random;
        std::vector<std::vector<Callstack>> stacks_of_test(kTests);
        std::set<Frames> distinct;
        for (size_t test = 0; test < kTests && distinct.size() < kDistinctStacks; ++test) {
            for (size_t n = random.between(1, 4); n > 0 && distinct.size() < kDistinctStacks; --n) {
                Frames frames = test_stack(suite, random, test);
                if (distinct.insert(frames).second) {
                    stacks_of_test[test].push_back(stack_of(frames));
                }
            }
        }
        // Ticks per test from a long-tailed spread, scaled to the job's length.
        std::vector<size_t> weight(kTests);
        size_t total = 0;
        for (size_t test = 0; test < kTests; ++test) {
            if (stacks_of_test[test].empty()) continue;
            weight[test] = random.below(8) == 0 ? random.between(20, 120) : random.between(1, 12);
            total += weight[test];
        }
        for (size_t test = 0; test < kTests; ++test) {
            if (stacks_of_test[test].empty()) continue;
            const size_t ticks = std::max<size_t>(stacks_of_test[test].size(),
                                                  (weight[test] * kTicks + total - 1) / total);
            for (size_t tick = 0; tick < ticks; ++tick) {
                // Every stack of the test at least once, then any of them.
                const size_t which = tick < stacks_of_test[test].size()
                                         ? tick
                                         : random.below(stacks_of_test[test].size());
                schedule_.push_back(stacks_of_test[test][which]);
            }
        }
    }

    size_t ticks() const { return schedule_.size(); }

    std::vector<std::pair<linux::ThreadId, Callstack>> python_callstacks() override {
        const size_t tick = next_++;
        if (tick >= schedule_.size()) return {};
        return {{linux::gettid(), schedule_[tick]}};
    }
    std::function<std::optional<FunctionId>(linux::ThreadId)> native_thread_snapshot() override {
        return [](linux::ThreadId) { return std::optional<FunctionId>(); };
    }

  private:
    std::vector<Callstack> schedule_;
    size_t next_ = 0;
};

TEST(LargeReport, EveryPictureAndTheWholeReportStaySmall) {
    quorvex::testing::ensure_python();
    const char* requested = ::getenv("QUORVEX_LARGE_REPORT_DIR");
    const fs::path directory = requested != nullptr && *requested != '\0'
                                   ? fs::path(requested)
                                   : fs::path(::testing::TempDir()) / "quorvex-large-report";
    fs::remove_all(directory);

    tracker::TrackerState state;
    const Suite suite(state, fs::path(::testing::TempDir()) / "quorvex-large-sources");
    Random random;
    for (size_t i = 0; i < kAllocations; ++i) {
        allocate(state, 0x100000 + i * 0x1000, random.between(1, 64) << 16,
                 stack_of(test_stack(suite, random, random.below(kTests))));
    }

    auto sources = std::make_unique<SuiteSources>(suite);
    SuiteSources& schedule = *sources;
    auto inner = std::make_shared<performance::PerformanceTrackerInner>(std::move(sources));
    performance::PerformanceTracker tracker(inner,
                                            std::make_shared<performance::SteadySamplerClock>());
    tracker.stop();
    tracker.join();
    ASSERT_GE(schedule.ticks(), kTicks);
    for (size_t tick = 0; tick < schedule.ticks(); ++tick) inner->add_all_samples();

    const auto generate = [&](vrk_crypt::Archiver& archive) -> Status {
        QUORVEX_TRY(archive.add_file("report.json", std::string_view("{}")));
        return write_report(state, tracker, archive, "large-job",
                            std::chrono::system_clock::now() - std::chrono::minutes(10));
    };
    const auto stored =
        vrk_client::store_and_upload_report(nullptr, generate, std::chrono::seconds(0), directory,
                                            vrk_crypt::encryption::generate_combo_key());
    ASSERT_TRUE(stored) << stored.error().chain();

    // The profile keeps thousands of stacks (all but the smallest 1 %): the pictures are what
    // has to be small.
    std::ifstream profile(directory / "performance.prof");
    size_t profile_lines = 0;
    for (std::string line; std::getline(profile, line);) ++profile_lines;
    EXPECT_GT(profile_lines, 2'000u);

    uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        total += entry.file_size();
        const std::string name = fs::relative(entry.path(), directory).string();
        std::cout << name << ": " << entry.file_size() << " bytes\n";
        if (entry.path().extension() == ".svg") {
            EXPECT_LE(entry.file_size(), 10 * MB) << name;
        }
    }
    std::cout << "total: " << total << " bytes\n";
    EXPECT_LT(total, 25 * MB);
}

}  // namespace
}  // namespace quorvex::report
