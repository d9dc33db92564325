/*
 * Tests for the performance sample of one process, which holds a pid, the call stack and state of
 * each Python thread, and counts of native-thread states grouped by function. The golden-byte
 * tests fix the little-endian wire layout. Decoding those bytes must give back the sample and
 * consume all of them, while bad states and truncated input are refused. The `current_process`
 * tests pair a fake `SampleSources` with a fake proc tree written under a temporary directory, to
 * check how states and native groups are assigned. The last test drives the timeline accumulators
 * over call stacks and state counts.
 */
#include "performance/process_sample.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "performance/keep_libpython.h"
#include "performance/timeline.h"

namespace quorvex::performance {
namespace {

namespace fs = std::filesystem;
using memory::CallSiteId;
using memory::LineNumberInfo;

// Builds a call stack from (function, line) pairs, keeping the order given.
Callstack stack_of(std::initializer_list<std::pair<uint64_t, uint32_t>> frames) {
    std::vector<CallSiteId> calls;
    for (auto [function, line] : frames) {
        calls.emplace_back(FunctionId(function), LineNumberInfo::LineNumber(line));
    }
    return Callstack::from_vec(std::move(calls));
}

// Serializes into a fresh buffer so each test compares the whole encoded image.
std::vector<uint8_t> encode(const ProcessPerformanceSample& sample) {
    std::vector<uint8_t> out;
    wire::Writer writer(out);
    sample.encode(writer);
    return out;
}

// Little-endian byte helpers for the golden images.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    // Writes the least significant byte first, so 0x0102030405060708 becomes 08 07 06 05 04 03 02
    // 01.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An empty sample is 24 bytes: the pid, then a zero count of Python threads and a zero count of
// native groups.
TEST(ProcessSample, EmptySampleIsPidAndTwoZeroCounts) {
    ProcessPerformanceSample sample;
    sample.pid = ProcessUid{0x0102030405060708ull};
    std::vector<uint8_t> expected;
    put_u64(expected, 0x0102030405060708ull);
    put_u64(expected, 0);
    put_u64(expected, 0);
    EXPECT_EQ(encode(sample), expected);
}

// The layout per Python thread is a u64 thread, a u64 frame count, the frames, then a u32 state.
// Each native group is a u64 function followed by four f32 counts.
TEST(ProcessSample, WireFormGoldenBytesAndRoundTrip) {
    ProcessPerformanceSample sample;
    sample.pid = ProcessUid{77};
    sample.python_thread_callstacks.push_back(
        {ThreadId{78}, stack_of({{5, 9}}), ThreadStatus::Uninterruptible});
    sample.python_thread_callstacks.push_back({ThreadId{79}, Callstack(), ThreadStatus::Other});
    ThreadStatusCounts counts;
    counts[ThreadStatus::Running] = 1.0f;
    counts[ThreadStatus::Other] = 2.0f;
    sample.native_threads.insert({FunctionId(0xABCDEF), counts});

    std::vector<uint8_t> expected;
    put_u64(expected, 77);
    put_u64(expected, 2);
    put_u64(expected, 78);
    put_u64(expected, 1);  // one call site: function, then the line as case 0 and its value
    put_u64(expected, 5);
    put_u32(expected, 0);
    put_u32(expected, 9);
    put_u32(expected, 2);  // Uninterruptible
    put_u64(expected, 79);
    put_u64(expected, 0);
    put_u32(expected, 3);  // Other
    put_u64(expected, 1);
    put_u64(expected, 0xABCDEF);
    // The counts are IEEE-754 floats in state order: 0x3F800000 is 1.0 for Running, and 0x40000000
    // is 2.0 for Other.
    for (uint32_t bits : {0x3F800000u, 0u, 0u, 0x40000000u}) put_u32(expected, bits);
    EXPECT_EQ(encode(sample), expected);

    // The golden image must decode to an equal sample and leave no trailing byte unread.
    wire::Reader reader(expected);
    auto decoded = ProcessPerformanceSample::decode(reader);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(*decoded, sample);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ProcessSample, ReaderRefusesBadStatesAndShortInput) {
    ProcessPerformanceSample sample;
    sample.pid = ProcessUid{1};
    sample.python_thread_callstacks.push_back({ThreadId{2}, Callstack(), ThreadStatus::Waiting});
    std::vector<uint8_t> bytes = encode(sample);
    // The status is the last four bytes.
    const size_t status_at = 8 + 8 + 8 + 8;
    // The state is a little-endian u32, so rewriting only its low byte gives 4 or 255, both
    // outside the four valid indices 0 to 3.
    for (uint32_t bad : {4u, 255u}) {
        std::vector<uint8_t> corrupt = bytes;
        corrupt[status_at] = static_cast<uint8_t>(bad);
        wire::Reader reader(corrupt);
        auto decoded = ProcessPerformanceSample::decode(reader);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(
            decoded.error().outermost(),
            fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", bad));
    }
    // Every strict prefix, including the empty one, must fail as an end of input rather than
    // decode a partial sample.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        wire::Reader reader(std::span<const uint8_t>(bytes.data(), cut));
        auto decoded = ProcessPerformanceSample::decode(reader);
        ASSERT_FALSE(decoded) << cut;
        EXPECT_EQ(decoded.error().kind(), ErrorKind::UnexpectedEof) << cut;
    }
    // A huge count with no data behind it is an end of input, not an attempt to allocate.
    std::vector<uint8_t> lying;
    // A pid of 1, then a thread count of UINT64_MAX with nothing after it.
    put_u64(lying, 1);
    put_u64(lying, UINT64_MAX);
    wire::Reader reader(lying);
    auto decoded = ProcessPerformanceSample::decode(reader);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::UnexpectedEof);
}

// Stands in for the thread tables and counts how often a native snapshot is requested.
class FakeSources : public SampleSources {
  public:
    std::vector<std::pair<ThreadId, Callstack>> stacks;
    std::map<uint64_t, std::optional<FunctionId>> native_table;
    int snapshots = 0;

    std::vector<std::pair<ThreadId, Callstack>> python_callstacks() override { return stacks; }
    std::function<std::optional<FunctionId>(ThreadId)> native_thread_snapshot() override {
        ++snapshots;
        // The lookup captures a copy of the table, so changes made after the snapshot do not reach
        // it. A thread missing from the table maps to the unidentified function, while an entry
        // holding nullopt stays nullopt.
        return [table = native_table](ThreadId thread) -> std::optional<FunctionId> {
            auto found = table.find(thread.value);
            if (found == table.end()) return FunctionId::UNKNOWN;
            return found->second;
        };
    }
};

// Builds a fake proc tree under a per-pid temporary root and clears any leftover tree first.
class CurrentProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) / fmt::format("sampleproc-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void task(uint64_t tid, char state) {
        fs::path dir = root_ / std::to_string(pid_) / "task" / std::to_string(tid);
        fs::create_directories(dir);
        // The command field "(t) x)" itself contains ") ", so the state letter can only be found
        // after the last closing parenthesis.
        std::ofstream(dir / "stat") << tid << " (t) x) " << state << " 1 2 3\n";
    }
    void process(char state) {
        fs::create_directories(root_ / std::to_string(pid_));
        std::ofstream(root_ / std::to_string(pid_) / "stat")
            << pid_ << " (main) " << state << " 1\n";
    }

    fs::path root_;
    uint64_t pid_ = static_cast<uint64_t>(::getpid());
};

TEST_F(CurrentProcess, CombinesStacksStatesAndNativeThreads) {
    const FunctionId library_a(0xA), own(0xB);
    process('R');
    task(pid_, 'S');  // replaced by the process record's state
    task(1001, 'S');
    task(1002, 'D');
    task(1003, 'I');
    task(1004, 'R');
    task(1005, 'S');
    task(1006, 'S');

    FakeSources sources;
    sources.stacks = {{ThreadId{pid_}, stack_of({{1, 1}})},
                      {ThreadId{1001}, stack_of({{1, 1}, {2, 5}})},
                      {ThreadId{9999}, stack_of({{3, 3}})}};  // ended before the states read
    // Threads 1002 (D), 1003 (I) and 1006 (S) make up the library_a group. Thread 1004 maps to
    // nullopt and is not counted at all. Thread 1005 (S) is absent from the table and falls under
    // the unidentified function.
    sources.native_table = {
        {1002, library_a}, {1003, library_a}, {1004, std::nullopt}, {1006, library_a}};
    sources.native_table[1001] = own;  // a Python thread is never counted as native

    linux::ProcessInformation info(root_.string());
    auto sample = ProcessPerformanceSample::current_process(info, sources);
    EXPECT_EQ(sample.pid.value, pid_);
    ASSERT_EQ(sample.python_thread_callstacks.size(), 3u);
    EXPECT_EQ(sample.python_thread_callstacks[0],
              (PythonThreadCallstack{ThreadId{pid_}, stack_of({{1, 1}}), ThreadStatus::Running}));
    EXPECT_EQ(sample.python_thread_callstacks[1].status, ThreadStatus::Waiting);
    EXPECT_EQ(sample.python_thread_callstacks[1].callstack, stack_of({{1, 1}, {2, 5}}));
    EXPECT_EQ(sample.python_thread_callstacks[2].status, ThreadStatus::Other);

    // One table snapshot serves every thread of the sample.
    EXPECT_EQ(sources.snapshots, 1);
    ASSERT_EQ(sample.native_threads.size(), 2u);
    ThreadStatusCounts a;
    a[ThreadStatus::Uninterruptible] = 1;
    a[ThreadStatus::Other] = 1;
    a[ThreadStatus::Waiting] = 1;
    // The library_a group gets one Uninterruptible from 1002, one Other from 1003 and one Waiting
    // from 1006.
    EXPECT_EQ(sample.native_threads.at(library_a), a);
    ThreadStatusCounts unknown;
    unknown[ThreadStatus::Waiting] = 1;
    EXPECT_EQ(sample.native_threads.at(FunctionId::UNKNOWN), unknown);
    EXPECT_FALSE(sample.native_threads.contains(own));
}

// The main thread outside Python code (the program's exit handlers, a forked child between two
// of its Python calls) is no native thread: a program that starts no thread has none to chart,
// whatever the table says of the main thread. Other threads the table does not know are counted
// under the unidentified function.
TEST_F(CurrentProcess, TheMainThreadOutsidePythonIsNoNativeThread) {
    // The main thread has no Python stack, so it falls to the native-thread rules. Thread 1002,
    // sleeping and absent from the table, is the only native thread.
    process('S');
    task(pid_, 'R');
    task(1001, 'R');
    task(1002, 'S');
    // The first case leaves the main thread out of the table, and the second maps it to a library.
    // Both must give the same result.
    for (const std::optional<FunctionId>& main_entry :
         {std::optional<FunctionId>(), std::optional(FunctionId(0xC))}) {
        SCOPED_TRACE(main_entry ? "the table names a library" : "the table has no entry");
        FakeSources sources;
        sources.stacks = {{ThreadId{1001}, stack_of({{1, 1}})}};
        if (main_entry) sources.native_table = {{pid_, *main_entry}};
        linux::ProcessInformation info(root_.string());
        auto sample = ProcessPerformanceSample::current_process(info, sources);
        ASSERT_EQ(sample.native_threads.size(), 1u);
        ThreadStatusCounts waiting;
        waiting[ThreadStatus::Waiting] = 1;
        EXPECT_EQ(sample.native_threads.at(FunctionId::UNKNOWN), waiting);
    }
}

// With no proc records, no thread state can be read. The snapshot is never requested because there
// is nothing to group.
TEST_F(CurrentProcess, MissingProcessGivesOtherAndNoNativeThreads) {
    FakeSources sources;
    sources.stacks = {{ThreadId{5}, stack_of({{1, 1}})}, {ThreadId{6}, Callstack()}};
    linux::ProcessInformation info(root_.string());  // nothing under the root
    auto sample = ProcessPerformanceSample::current_process(info, sources);
    ASSERT_EQ(sample.python_thread_callstacks.size(), 2u);
    for (const auto& entry : sample.python_thread_callstacks) {
        EXPECT_EQ(entry.status, ThreadStatus::Other);
    }
    EXPECT_TRUE(sample.native_threads.empty());
    EXPECT_EQ(sources.snapshots, 0);
}

// Uses the real proc filesystem through the default constructor, with the calling thread as the
// only Python thread.
TEST(ProcessSample, RealProcessFindsTheCallingThread) {
    // Against the real /proc: the calling thread is running, and every other thread of this test
    // program is counted under the unidentified function when the table knows none of them.
    FakeSources sources;
    sources.stacks = {{linux::gettid(), stack_of({{1, 1}})}};
    linux::ProcessInformation info;
    auto sample = ProcessPerformanceSample::current_process(info, sources);
    ASSERT_EQ(sample.python_thread_callstacks.size(), 1u);
    // The sampling thread reads its own state while it runs, so it shows as Running.
    EXPECT_EQ(sample.python_thread_callstacks[0].status, ThreadStatus::Running);
    for (const auto& [function, counts] : sample.native_threads) {
        EXPECT_EQ(function, FunctionId::UNKNOWN);
    }
}

TEST(ProcessSample, TimelineItemsAndTheirSummaries) {
    using timeline::JobSamples;
    using timeline::RandomChoice;
    // Checks at compile time that the item and summarizer types meet the timeline's concepts.
    static_assert(timeline::LifecycleDefault<CallstackWithStatus>);
    static_assert(timeline::Summarizer<RandomChoice, CallstackWithStatus>);
    static_assert(timeline::Summarizer<MeanThreadStatusCount, ThreadStatusCounts>);

    // A call-stack timeline: a thread that appears late and ends early.
    auto stack = std::make_shared<const Callstack>(stack_of({{4, 2}}));
    JobSamples<std::pair<ProcessUid, ThreadId>, CallstackWithStatus, RandomChoice> stacks(
        4, SmallRng(3, 4));
    const std::pair<ProcessUid, ThreadId> other{ProcessUid{1}, ThreadId{1}};
    const std::pair<ProcessUid, ThreadId> late{ProcessUid{1}, ThreadId{2}};
    // Thread `late` appears only in the middle slice. Its slots must therefore expand to unstarted
    // before it appears and dead after it ends.
    stacks.add_time_slice({{other, CallstackWithStatus::dead()}});
    stacks.add_time_slice({{other, CallstackWithStatus::dead()},
                           {late, CallstackWithStatus::sampled(ThreadStatus::Running, stack)}});
    stacks.add_time_slice({{other, CallstackWithStatus::dead()}});
    auto finished = std::move(stacks).finish();
    EXPECT_EQ(finished.samples.at(late).expand(),
              (std::vector<CallstackWithStatus>{
                  CallstackWithStatus::unstarted(),
                  CallstackWithStatus::sampled(ThreadStatus::Running, stack),
                  CallstackWithStatus::dead()}));

    // A native-thread timeline: slots are means over the period, zeros where a group was absent.
    JobSamples<std::pair<ProcessUid, FunctionId>, ThreadStatusCounts, MeanThreadStatusCount>
        natives(2, SmallRng(3, 4));
    const std::pair<ProcessUid, FunctionId> group{ProcessUid{1}, FunctionId(9)};
    ThreadStatusCounts three_running;
    three_running[ThreadStatus::Running] = 3;
    ThreadStatusCounts one_waiting;
    one_waiting[ThreadStatus::Waiting] = 1;
    natives.add_time_slice({{group, three_running}});
    natives.add_time_slice({{group, one_waiting}});  // the period doubles: slots merge
    // Slices with no entry for the group count as zeros in its means.
    natives.add_time_slice({});
    natives.add_time_slice({});
    natives.add_time_slice({{group, one_waiting}});
    natives.add_time_slice({});
    auto native_timeline = std::move(natives).finish();
    ASSERT_EQ(native_timeline.period, 4u);
    // The first slot covers slices 1 to 4: Running is (3+0+0+0)/4 = 0.75, and Waiting is
    // (0+1+0+0)/4 = 0.25.
    ThreadStatusCounts first;  // mean of (3, 0) running and (0, 1) waiting, then of two zeros
    first[ThreadStatus::Running] = 0.75f;
    first[ThreadStatus::Waiting] = 0.25f;
    // The last two slices, which fill no whole period, make a last slot of their own.
    ASSERT_EQ(native_timeline.partial_slices, 2u);
    // Slices 5 and 6 hold Waiting 1 and then nothing, which gives a mean of 0.5 over the two.
    ThreadStatusCounts last;
    last[ThreadStatus::Waiting] = 0.5f;
    EXPECT_EQ(native_timeline.samples.at(group).expand(),
              (std::vector<ThreadStatusCounts>{first, last}));
}

}  // namespace
}  // namespace quorvex::performance
