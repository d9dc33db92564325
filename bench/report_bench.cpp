// Time to write a large job's whole report (peak-memory and runtime flame graphs, 16 thread
// timelines of 1000 slots, the page), archive it (encrypted; zstd at the level of an uploaded
// report, 19, and at that of a local-only one) and unpack it: the work of the state thread at the
// end of such a job. The job: 10,000 distinct call stacks of
// depth 30 holding the peak memory, and 16 Python threads sampled 1000 times, each thread moving
// to another of those stacks every 5 ticks. Stacks share their outer frames like a real
// program's: they branch four ways at every fourth frame. Reported per phase, in seconds.

#include <Python.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "performance/process_sample.h"
#include "performance/sampler.h"
#include "report/report_writer.h"
#include "tracker/commands.h"
#include "vrk_crypt/archiver_v1.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/unpack.h"

namespace {

using namespace quorvex;
using memory::CallSiteId;
using memory::Callstack;
using memory::FunctionId;
using memory::LineNumberInfo;

// kStacks must stay below 4^8 = 65,536. A depth of 30 branches only at frames 0, 4, ..., 28, which
// gives eight base-4 digits, so larger stack numbers would repeat earlier stacks.
constexpr int kStacks = 10'000;
constexpr int kDepth = 30;
constexpr int kThreads = 16;
constexpr int kTicks = 1000;
// Function f is registered under module_{f % 40}.py, and stack_number keeps every line in 1..399,
// so each frame names a line that exists in its 400-line file.
constexpr int kSourceFiles = 40;
constexpr int kLinesPerFile = 400;

// Stack i: at depths 0, 4, 8, ... the next base-4 digit of i picks one of four callees; the
// frames in between follow from the path so far.
Callstack stack_number(int i) {
    std::vector<CallSiteId> calls;
    // For i = 5, path goes 1 → 5 at depth 0 (digit 1), 5 → 21 at depth 4 (digit 1), then 84, 336,
    // and so on while the remaining digits are 0. Stacks whose lowest k digits agree therefore
    // share their first 4k frames.
    uint64_t path = 1;
    int digits = i;
    for (int depth = 0; depth < kDepth; ++depth) {
        if (depth % 4 == 0) {
            path = path * 4 + static_cast<uint64_t>(digits % 4);
            digits /= 4;
        }
        // Depth is added before the modulo, so frames between branch points still differ from one
        // another. The result is a function id in 1..5000, the range the benchmark registers.
        const uint64_t function = (path * 2654435761u + static_cast<uint64_t>(depth)) % 5000 + 1;
        const uint32_t line = static_cast<uint32_t>(function % (kLinesPerFile - 1) + 1);
        calls.emplace_back(FunctionId(function), LineNumberInfo::LineNumber(line));
    }
    return Callstack::from_vec(std::move(calls));
}

class BenchSources final : public performance::SampleSources {
  public:
    std::vector<std::pair<linux::ThreadId, Callstack>> python_callstacks() override {
        // Each call counts as one tick, whichever thread asks, so the counter advances once per
        // call.
        const int tick = ticks_++;
        std::vector<std::pair<linux::ThreadId, Callstack>> stacks;
        for (int t = 0; t < kThreads; ++t) {
            // Thread t starts at stack t × 625 and moves 7 stacks every 5 ticks. At tick 12,
            // thread 2 samples 1250 + 2 × 7 = 1264. Over 1000 ticks a thread walks 1400 stacks,
            // more than the 625 between threads, so threads come to sample stacks others held.
            const int index = (t * (kStacks / kThreads) + (tick / 5) * 7) % kStacks;
            // The same 16 ids come back on every tick.
            stacks.emplace_back(linux::ThreadId{5'000'000u + static_cast<uint64_t>(t)},
                                stack_number(index));
        }
        return stacks;
    }
    std::function<std::optional<FunctionId>(linux::ThreadId)> native_thread_snapshot() override {
        // The returned lookup yields no function for any thread id.
        return [](linux::ThreadId) { return std::optional<FunctionId>(); };
    }

  private:
    int ticks_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Forwards to the real archive, timing each file's compression and noting its size.
class TimingArchiver final : public vrk_crypt::Archiver {
  public:
    explicit TimingArchiver(vrk_crypt::Archiver& target) : target_(target) {}
    using vrk_crypt::Archiver::add_file;
    Status add_file(std::string_view path, std::span<const uint8_t> contents) override {
        const auto start = std::chrono::steady_clock::now();
        // compress_seconds sums only time spent inside the real archive's add_file. sizes records
        // each file's length before compression, since contents is the input.
        Status result = target_.add_file(path, contents);
        compress_seconds += seconds_since(start);
        sizes.emplace_back(std::string(path), contents.size());
        return result;
    }
    Status finish() override { return target_.finish(); }

    double compress_seconds = 0;
    std::vector<std::pair<std::string, size_t>> sizes;

  private:
    // Held by reference, so the real archive must outlive this wrapper, as it does inside the
    // benchmark loop.
    vrk_crypt::Archiver& target_;
};

void BM_ReportWriteArchiveUnpack(benchmark::State& state) {
    // Names and source lines come through the interpreter, as in a profiled program.
    if (!Py_IsInitialized()) {
        Py_InitializeEx(0);
        PyEval_SaveThread();
    }
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("report-bench-{}", getpid());
    std::filesystem::create_directories(dir / "src");
    // 40 files of 400 lines each; every line's text differs by its number.
    for (int f = 0; f < kSourceFiles; ++f) {
        std::ofstream source(dir / "src" / fmt::format("module_{}.py", f));
        for (int line = 1; line <= kLinesPerFile; ++line) {
            source << fmt::format("    result_{} = compute(data, step={}); total += result_{}\n",
                                  line, line, line);
        }
    }

    // One key serves both the archive and its unpack, and it is made outside the timed loop.
    const std::string key = vrk_crypt::encryption::generate_combo_key();
    double write_seconds = 0, compress_seconds = 0, finish_seconds = 0, unpack_seconds = 0;
    std::vector<std::pair<std::string, size_t>> largest;
    size_t archive_bytes = 0, report_files = 0;
    for (auto _ : state) {
        // Building the tracked state is setup, so timing stays paused until ResumeTiming below.
        state.PauseTiming();
        tracker::TrackerState tracking;
        for (uint64_t function = 1; function <= 5000; ++function) {
            tracking.tracker.functions().add_function(
                FunctionId(function),
                (dir / "src" / fmt::format("module_{}.py", function % kSourceFiles)).string(),
                fmt::format("function_{}", function));
        }
        for (int i = 0; i < kStacks; ++i) {
            const uint32_t id = tracking.tracker.get_callstack_id(stack_number(i));
            // Each stack holds one allocation of 1 to 1000 pages. For i = 1, 7919 % 1000 = 919, so
            // 920 × 4096 = 3,768,320 bytes. Addresses 64 apart keep the 10,000 allocations
            // distinct.
            const size_t bytes = (1 + static_cast<size_t>(i) * 7919 % 1000) * 4096;
            tracking.tracker.add_allocation(memory::ProcessUid(1),
                                            0x100000 + static_cast<uintptr_t>(i) * 64, bytes, id);
        }
        auto inner = std::make_shared<performance::PerformanceTrackerInner>(
            std::make_unique<BenchSources>());
        performance::PerformanceTracker sampler(
            inner, std::make_shared<performance::SteadySamplerClock>());
        // The sampler is stopped and joined at once, and the 1000 ticks are then taken by direct
        // calls, so their number does not depend on wall-clock time.
        sampler.stop();
        sampler.join();
        for (int tick = 0; tick < kTicks; ++tick) inner->add_all_samples();

        std::string path = (dir / "archive-XXXXXX").string();
        // mkstemp replaces the X's in place, hence path.data(). Unlinking right after leaves the
        // archive reachable only through fd, and it is gone once fd is closed.
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            state.SkipWithError("mkstemp failed");
            break;
        }
        unlink(path.c_str());
        // out is emptied on each run, so the file count and report size reflect a single unpack.
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directories(dir / "out");
        vrk_crypt::FdWriter target(fd);
        auto archiver =
            vrk_crypt::ArchiverV1::create(target, key, static_cast<int>(state.range(0)));
        if (!archiver) {
            state.SkipWithError(archiver.error().chain().c_str());
            close(fd);
            break;
        }
        state.ResumeTiming();

        // Writing includes compressing each file as it is added.
        auto start = std::chrono::steady_clock::now();
        // write_report adds every file through this wrapper, so compress_s is a part of write_s,
        // not extra time. total sums only write, finish and unpack.
        TimingArchiver timing(*archiver);
        const Status written = report::write_report(tracking, sampler, timing, "bench-job",
                                                    std::chrono::system_clock::now());
        write_seconds += seconds_since(start);
        compress_seconds += timing.compress_seconds;
        // Overwritten on each run, so the size listing printed at the end comes from the last run.
        largest = timing.sizes;
        if (!written) state.SkipWithError(written.error().chain().c_str());

        start = std::chrono::steady_clock::now();
        // Finish is called on the real archive and timed as its own phase.
        if (!archiver->finish()) state.SkipWithError("finish failed");
        finish_seconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        // The writer left the offset at the archive's end; rewinding lets the reader start at its
        // first byte.
        lseek(fd, 0, SEEK_SET);
        vrk_crypt::FdReader reader(fd);
        if (!vrk_crypt::unpack(key, reader, dir / "out")) state.SkipWithError("unpack failed");
        unpack_seconds += seconds_since(start);

        state.PauseTiming();
        // With timing paused, seeking to the end gives the archive's size in bytes.
        archive_bytes = static_cast<size_t>(lseek(fd, 0, SEEK_END));
        close(fd);
        report_files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "out")) {
            if (entry.is_regular_file()) ++report_files;
        }
        state.ResumeTiming();
    }

    const double runs = static_cast<double>(state.iterations());
    const double total = (write_seconds + finish_seconds + unpack_seconds) / runs;
    state.counters["write_s"] = write_seconds / runs;
    state.counters["compress_s"] = compress_seconds / runs;
    state.counters["finish_s"] = finish_seconds / runs;
    state.counters["unpack_s"] = unpack_seconds / runs;
    state.counters["total_s"] = total;
    state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
    state.counters["files"] = static_cast<double>(report_files);
    uintmax_t report_bytes = 0;
    // Summed from the last run's unpacked files, before remove_all below deletes them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "out")) {
        if (entry.is_regular_file()) report_bytes += entry.file_size();
    }
    state.counters["report_MB"] = static_cast<double>(report_bytes) / 1e6;
    std::filesystem::remove_all(dir);
    // Largest first, at most five, ranked by size before compression.
    std::sort(largest.begin(), largest.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    if (largest.size() > 5) largest.resize(5);
    for (const auto& [name, bytes] : largest) fmt::print("  {:>10} bytes  {}\n", bytes, name);
    fmt::print(
        "report of {} stacks of depth {}, {} threads x {} slots, zstd level {}: written, archived "
        "and unpacked in {:.2f} s (limit 5 s)\n",
        kStacks, kDepth, kThreads, kTicks, state.range(0), total);
}

// Each run writes, archives and unpacks the whole report, so a single iteration is taken for each
// compression level.
BENCHMARK(BM_ReportWriteArchiveUnpack)
    ->ArgName("level")
    ->Arg(vrk_crypt::ArchiverV1::kLocalCompressionLevel)
    ->Arg(vrk_crypt::ArchiverV1::kCompressionLevel)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
