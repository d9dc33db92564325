// Time to build, finish and unpack the archive of a 20 MB report made of flame-graph-like SVG
// text: the work the state thread does at the end of a job. Reported per phase, in seconds.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vrk_crypt/archiver_v1.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/unpack.h"

namespace {

using namespace quorvex::vrk_crypt;

// SVG text shaped like a rendered flame graph: one <g> per frame with a title, a rectangle and
// a label, names drawn from a few hundred functions, coordinates varying.
std::string flamegraph_svg(size_t bytes, uint64_t seed) {
    // Elements are appended one at a time until the size reaches bytes, so the text overshoots by
    // at most one element plus the closing tag.
    std::string out = "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg version=\"1.1\">\n";
    uint64_t state = seed;
    auto next = [&state] {
        // A fixed linear congruential step: the same seed always yields the same text, and the
        // three seeds below give three different files. Only the high 31 bits are returned.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    while (out.size() < bytes) {
        uint64_t function = next() % 400;
        uint64_t samples = next() % 100000;
        double x = static_cast<double>(next() % 1200000) / 1000.0;
        double width = static_cast<double>(next() % 300000) / 1000.0;
        uint64_t depth = next() % 60;
        // function % 37 picks the module, so a given function always appears under the same path.
        // Each element draws eight values, three of them for its colour.
        out += fmt::format(
            "<g><title>pkg/module_{}.py:function_{} ({} samples, {:.2f}%)</title>"
            "<rect x=\"{:.3f}\" y=\"{}\" width=\"{:.3f}\" height=\"15.0\" "
            "fill=\"rgb({},{},{})\" rx=\"2\" ry=\"2\"/>"
            "<text x=\"{:.3f}\" y=\"{:.1f}\">function_{}</text></g>\n",
            function % 37, function, samples, static_cast<double>(samples) / 1000.0, x, depth * 16,
            width, 200 + next() % 56, next() % 230, next() % 55, x + 3, depth * 16 + 10.5,
            function);
    }
    out += "</svg>\n";
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ArchiveFinishUnpack20MB(benchmark::State& state) {
    // 8 << 20 is 8 MiB, so the three files hold 8 + 8 + 4 = 20 MiB. They are built before the loop
    // and are not part of any timing.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"peak-memory.svg", flamegraph_svg(8 << 20, 1)},
        {"peak-memory-reversed.svg", flamegraph_svg(8 << 20, 2)},
        {"performance.svg", flamegraph_svg(4 << 20, 3)},
    };
    // One key both encrypts and unpacks the archive.
    const std::string key = encryption::generate_combo_key();
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("vrk-archive-bench-{}", getpid());
    std::filesystem::create_directories(dir / "out");

    double add_seconds = 0, finish_seconds = 0, unpack_seconds = 0;
    size_t archive_bytes = 0;
    for (auto _ : state) {
        std::string path = (dir / "archive-XXXXXX").string();
        // mkstemp fills in the X's in place. The immediate unlink leaves the archive reachable
        // only through fd.
        int fd = mkstemp(path.data());
        if (fd < 0) {
            state.SkipWithError("mkstemp failed");
            break;
        }
        unlink(path.c_str());
        FdWriter target(fd);
        // No level is passed, so the archive's own default compression level applies.
        auto archiver = ArchiverV1::create(target, key);
        if (!archiver) {
            state.SkipWithError(archiver.error().chain().c_str());
            close(fd);
            break;
        }

        auto start = std::chrono::steady_clock::now();
        for (const auto& [name, contents] : files) {
            // A failed add marks the run as an error but does not stop it, so finish and unpack
            // are still timed.
            if (!archiver->add_file(name, contents)) state.SkipWithError("add_file failed");
        }
        add_seconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        if (!archiver->finish()) state.SkipWithError("finish failed");
        finish_seconds += seconds_since(start);
        // Read after finish and before the rewind, so the end offset is the finished archive's
        // size.
        archive_bytes = static_cast<size_t>(lseek(fd, 0, SEEK_END));

        start = std::chrono::steady_clock::now();
        // Rewinds past the writer's bytes, so the reader starts at the archive's first byte.
        lseek(fd, 0, SEEK_SET);
        FdReader reader(fd);
        if (!unpack(key, reader, dir / "out")) state.SkipWithError("unpack failed");
        unpack_seconds += seconds_since(start);
        // Closing the descriptor frees the unlinked archive.
        close(fd);
    }
    std::filesystem::remove_all(dir);

    const double runs = static_cast<double>(state.iterations());
    state.counters["add_file_s"] = add_seconds / runs;
    state.counters["finish_s"] = finish_seconds / runs;
    state.counters["unpack_s"] = unpack_seconds / runs;
    state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
    size_t report_bytes = 0;
    for (const auto& file : files) report_bytes += file.second.size();
    // Counts the uncompressed input, 20 MiB per iteration, so the reported rate covers the whole
    // timed iteration.
    state.SetBytesProcessed(static_cast<int64_t>(report_bytes) * state.iterations());
}

// A single pass over 20 MiB is long enough to split into per-phase times, so one iteration is
// taken.
BENCHMARK(BM_ArchiveFinishUnpack20MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
