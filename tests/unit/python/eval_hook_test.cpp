/*
 * Tests the per-thread shadow stack, the table of registered threads and the frame-evaluation hook
 * that feeds them. The ThreadStack tests push and pop by hand, using local int32_t variables in
 * place of frames' instruction indexes, and read them back through a MemoryReader. push takes the
 * new frame's index address and its caller's, so a paused caller is reported with the index it had
 * at the call, while the innermost frame is read live. The hook tests start the profiler harness,
 * park a Python worker thread on a lock, read ALL_THREAD_FRAMES from the test thread and compare
 * with what the worker recorded.
 */
#include "python/eval_hook.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "python/function_id.h"
#include "python/native.h"
#include "support/embedded_python.h"
#include "support/hook_harness.h"
#include "util/panic.h"

namespace quorvex::memory {
// Lets gtest print call sites and positions with debug_text when an expectation fails.
void PrintTo(const CallSiteId& call, std::ostream* out) { *out << debug_text(call); }
void PrintTo(const LineNumberInfo& position, std::ostream* out) { *out << debug_text(position); }
}  // namespace quorvex::memory

namespace quorvex::python {
namespace {

using memory::CallSiteId;
using quorvex::testing::eval_long;
using quorvex::testing::eval_python;
using quorvex::testing::eval_u64;
using quorvex::testing::ProfilerHarness;
using quorvex::testing::PythonLock;
using quorvex::testing::run_python;

// Builds the bytecode-index form of a call site, the one the shadow stack reports.
CallSiteId at(uint64_t function, int32_t index) {
    return CallSiteId(FunctionId(function), LineNumberInfo::BytecodeIndex(index));
}

MemoryReader open_reader() {
    Result<MemoryReader> reader = MemoryReader::open();
    if (!reader) ADD_FAILURE() << reader.error().chain();
    return std::move(*reader);
}

// --- The shadow stack on its own -------------------------------------------------------------

TEST(ThreadStack, ReadsTheInnermostIndexLiveAndTheOthersAsRecordedAtTheCall) {
    ThreadStack stack;
    int32_t outer_lasti = 10;
    int32_t inner_lasti = -1;
    // push returns true only for the first frame of an empty stack; pop below returns true only
    // when it empties the stack.
    EXPECT_TRUE(stack.push(&outer_lasti, nullptr, FunctionId(1)));
    outer_lasti = 24;  // the caller reaches its call instruction
    EXPECT_FALSE(stack.push(&inner_lasti, &outer_lasti, FunctionId(2)));
    outer_lasti = 99;  // the paused caller's index is the one recorded at the push
    inner_lasti = 6;

    const MemoryReader reader = open_reader();
    // Outer reads 24, recorded at the inner push, not its current 99; inner reads its live 6.
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(1, 24), at(2, 6)}));
    inner_lasti = 8;
    EXPECT_EQ(stack.get_callstack(reader)->calls.back(), at(2, 8));
    EXPECT_EQ(stack.current_function_id(), FunctionId(2));

    EXPECT_FALSE(stack.pop());
    // The caller is innermost again: its live index now.
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(1, 99)}));
    EXPECT_TRUE(stack.pop());
    // An empty stack gives no call stack at all, not an empty one.
    EXPECT_FALSE(stack.get_callstack(reader).has_value());
    EXPECT_FALSE(stack.current_function_id().has_value());
}

// A frame entered with no calling frame (f_back null) while others run: once it returns, the
// live index is again the one of the frame below it, as recorded at that frame's push.
TEST(ThreadStack, AfterAFrameWithoutParentTheFrameBelowIsLiveAgain) {
    ThreadStack stack;
    int32_t outer_lasti = 4;
    int32_t orphan_lasti = 70;
    EXPECT_TRUE(stack.push(&outer_lasti, nullptr, FunctionId(1)));
    // A null caller address means nothing is recorded for the outer frame at this push.
    EXPECT_FALSE(stack.push(&orphan_lasti, nullptr, FunctionId(2)));
    EXPECT_FALSE(stack.pop());
    outer_lasti = 12;
    const MemoryReader reader = open_reader();
    // After the orphan returns, the outer frame is innermost again and reads live: 12.
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(1, 12)}));
}

TEST(ThreadStack, AFreedFrameReadsAsIndexZeroInsteadOfFaulting) {
    const long page = sysconf(_SC_PAGESIZE);
    // A page of its own, so that it can be unmapped to leave the slot's address unreadable.
    void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* lasti = static_cast<int32_t*>(memory);
    *lasti = 42;

    ThreadStack stack;
    stack.push(lasti, nullptr, FunctionId(7));
    const MemoryReader reader = open_reader();
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(7, 42)}));
    EXPECT_EQ(reader.read_i32(reinterpret_cast<uintptr_t>(lasti)), 42);

    ASSERT_EQ(munmap(memory, page), 0);
    // read_i32 gives nullopt on an unmapped address instead of a fault.
    EXPECT_FALSE(reader.read_i32(reinterpret_cast<uintptr_t>(lasti)).has_value());
    // get_callstack reports index 0 for a slot it cannot read.
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(7, 0)}));
}

TEST(ThreadStack, KeepsTheOutermostSlotsAndSaturatesItsDepth) {
    ThreadStack stack;
    // 70000 frames, each pushed with the previous one as caller; frame i's index is 2*i.
    std::vector<int32_t> lasti(70000);
    for (size_t i = 0; i < lasti.size(); ++i) {
        lasti[i] = static_cast<int32_t>(2 * i);
        stack.push(&lasti[i], i == 0 ? nullptr : &lasti[i - 1], FunctionId(i));
    }
    // The depth stops counting at MAX_DEPTH even though more frames were pushed.
    EXPECT_EQ(stack.depth(), ThreadStack::MAX_DEPTH);
    // The innermost frame is not kept once saturated, so no current function is known.
    EXPECT_FALSE(stack.current_function_id().has_value());

    const MemoryReader reader = open_reader();
    const std::vector<CallSiteId> calls = stack.get_callstack(reader)->calls;
    // Only the SLOTS outermost frames are kept; each got its index recorded when the next frame
    // was pushed.
    ASSERT_EQ(calls.size(), ThreadStack::SLOTS);
    for (size_t i = 0; i < calls.size(); ++i) {
        // Every kept frame, the last one too, carries the index at which it called the next.
        ASSERT_EQ(calls[i], at(i, static_cast<int32_t>(2 * i))) << i;
    }

    // Past the saturation the count runs short: 65,535 pops empty the stack.
    for (int i = 1; i < ThreadStack::MAX_DEPTH; ++i) ASSERT_FALSE(stack.pop()) << i;
    // The MAX_DEPTH-th pop empties the stack; one more on an empty stack returns false and depth
    // stays 0.
    EXPECT_TRUE(stack.pop());
    EXPECT_FALSE(stack.pop());
    EXPECT_EQ(stack.depth(), 0);
}

TEST(ThreadStack, AResetStackStartsAfreshAndLateReturnsLeaveItEmpty) {
    ThreadStack stack;
    int32_t lasti[3] = {1, 2, 3};
    stack.push(&lasti[0], nullptr, FunctionId(1));
    stack.push(&lasti[1], &lasti[0], FunctionId(2));
    // reset drops every frame at once, without pops.
    stack.reset();
    const MemoryReader reader = open_reader();
    EXPECT_FALSE(stack.get_callstack(reader).has_value());
    // A frame that was running at the reset returns.
    EXPECT_FALSE(stack.pop());
    // A pop after the reset leaves the depth at zero instead of going below it.
    EXPECT_EQ(stack.depth(), 0);
    // The next push is again a first frame and returns true.
    EXPECT_TRUE(stack.push(&lasti[2], nullptr, FunctionId(3)));
    EXPECT_EQ(stack.get_callstack(reader)->calls, (std::vector<CallSiteId>{at(3, 3)}));
}

TEST(CurrentPythonFrames, ARemovedThreadsPlaceGoesToTheLastOne) {
    CurrentPythonFrames table;
    // Each thread registers itself (by its kernel id), then waits until it may unregister or end.
    struct Member {
        ThreadId tid;
        std::promise<void> leave;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < 3; ++i) {
        auto member = std::make_unique<Member>();
        std::promise<ThreadId> registered;
        std::future<void> leave = member->leave.get_future();
        member->thread = std::thread([&table, &registered, leave = std::move(leave), i]() mutable {
            table.register_current_thread(std::make_shared<ThreadStack>());
            registered.set_value(linux::gettid());
            leave.wait();
            // Only thread 0 unregisters; the others end while still registered.
            if (i == 0) table.unregister_current_thread();
        });
        // Waiting for each registration fixes the order in which the table lists the threads.
        member->tid = registered.get_future().get();
        members.push_back(std::move(member));
    }
    EXPECT_EQ(table.thread_ids(),
              (std::vector<ThreadId>{members[0]->tid, members[1]->tid, members[2]->tid}));

    members[0]->leave.set_value();
    members[0]->thread.join();
    // Removing thread 0 moves the last entry, thread 2, into its place: the order becomes 2, 1.
    EXPECT_EQ(table.thread_ids(), (std::vector<ThreadId>{members[2]->tid, members[1]->tid}));

    // A listed thread whose stack is empty at the moment of the pass has the empty call stack.
    const auto callstacks = table.get_callstacks();
    // Nothing was ever pushed on these stacks, so both entries carry an empty call stack.
    ASSERT_EQ(callstacks.size(), 2u);
    EXPECT_EQ(callstacks[0].first, members[2]->tid);
    EXPECT_TRUE(callstacks[0].second.empty());
    EXPECT_TRUE(callstacks[1].second.empty());

    for (size_t i = 1; i < members.size(); ++i) {
        members[i]->leave.set_value();
        members[i]->thread.join();
    }
}

// --- The hook in the interpreter -------------------------------------------------------------

std::optional<Callstack> callstack_of(ThreadId tid) {
    // Scans one snapshot of all listed threads; nullopt when tid is not listed.
    for (auto& [id, callstack] : ALL_THREAD_FRAMES->get_callstacks()) {
        if (id == tid) return callstack;
    }
    return std::nullopt;
}

// Runs `release` (Python source that lets a blocked worker go on) and joins the worker when the
// test ends, also when an assertion ends it early.
class Worker {
  public:
    Worker(std::function<void()> body, std::string release)
        : release_(std::move(release)), thread_(std::move(body)) {}
    // Finishing in the destructor releases and joins the thread even after a failed ASSERT returns
    // early; a joinable std::thread destroyed unjoined would terminate the process.
    ~Worker() { finish(); }
    void finish() {
        // Already joined: finish may run twice, once by hand and once from the destructor.
        if (!thread_.joinable()) return;
        EXPECT_TRUE(run_python(release_));
        thread_.join();
    }

  private:
    std::string release_;
    std::thread thread_;
};

bool listed(ThreadId tid) {
    const std::vector<ThreadId> ids = ALL_THREAD_FRAMES->thread_ids();
    return std::find(ids.begin(), ids.end(), tid) != ids.end();
}

class EvalHook : public ::testing::Test {
  protected:
    // Each hook test starts the profiler harness first.
    void SetUp() override { ProfilerHarness::start(); }
};

TEST_F(EvalHook, AnotherThreadReadsTheCallChainWithItsPausedAndLiveIndexes) {
    ASSERT_TRUE(run_python(R"(
import _thread, sys, threading
chain_entered = _thread.allocate_lock(); chain_entered.acquire()
chain_release = _thread.allocate_lock(); chain_release.acquire()
chain = {}
def chain_c():
    chain['tid'] = threading.get_native_id()
    chain['frame'] = sys._getframe()
    chain['a_paused'] = sys._getframe(2).f_lasti
    chain['b_paused'] = sys._getframe(1).f_lasti
    chain_entered.release()
    chain_release.acquire()
def chain_b():
    x = 1
    chain_c()
def chain_a():
    chain_b()
)"));
    // The worker blocks inside chain_c on chain_release until finish runs the release source.
    Worker worker([] { EXPECT_TRUE(run_python("chain_a()")); }, "chain_release.release()");
    // Waits, up to 120 seconds, until the worker is parked inside chain_c.
    ASSERT_TRUE(run_python("assert chain_entered.acquire(timeout=120)"));

    const ThreadId tid{eval_u64("chain['tid']")};
    const std::optional<Callstack> callstack = callstack_of(tid);
    ASSERT_TRUE(callstack.has_value());
    // The worker's outermost frame is the module code that called chain_a.
    ASSERT_EQ(callstack->size(), 4u);
    // Drops the module frame and keeps chain_a, chain_b and chain_c.
    const std::vector<CallSiteId> chain(callstack->calls.begin() + 1, callstack->calls.end());
    // The paused frames match the f_lasti they had at their calls; chain_c's matches its live
    // f_lasti while parked.
    EXPECT_EQ(chain, (std::vector<CallSiteId>{
                         at(eval_u64("_hook_probe.expected_id(chain_a.__code__)"),
                            eval_long("chain['a_paused']")),
                         at(eval_u64("_hook_probe.expected_id(chain_b.__code__)"),
                            eval_long("chain['b_paused']")),
                         at(eval_u64("_hook_probe.expected_id(chain_c.__code__)"),
                            eval_long("chain['frame'].f_lasti")),
                     }));
    // chain_b runs an extra statement before its call, so its call index differs from chain_a's.
    EXPECT_NE(chain[0].line_number, chain[1].line_number);

    worker.finish();
    // Clearing chain drops the reference it held to chain_c's frame.
    ASSERT_TRUE(run_python("chain.clear()"));
    // Once the worker's Python has returned, its thread is no longer listed.
    EXPECT_FALSE(listed(tid));
}

TEST_F(EvalHook, ADeepThreadIsReportedWithItsOutermost2000Frames) {
    ASSERT_TRUE(run_python(R"(
import _thread, sys, threading
sys.setrecursionlimit(10000)
deep_entered = _thread.allocate_lock(); deep_entered.acquire()
deep_release = _thread.allocate_lock(); deep_release.acquire()
deep_info = {}
def deep(n):
    if n == 0:
        deep_info['tid'] = threading.get_native_id()
        deep_info['call_index'] = sys._getframe(1).f_lasti
        deep_info['module_index'] = sys._getframe(2499).f_lasti
        deep_info['live_index'] = sys._getframe().f_lasti
        deep_entered.release()
        deep_release.acquire()
        return
    deep(n - 1)
)"));
    // The module frame and 2499 frames of deep: 2500 in all.
    Worker worker([] { EXPECT_TRUE(run_python("deep(2498)")); }, "deep_release.release()");
    ASSERT_TRUE(run_python("assert deep_entered.acquire(timeout=120)"));

    const std::optional<Callstack> callstack = callstack_of(ThreadId{eval_u64("deep_info['tid']")});
    ASSERT_TRUE(callstack.has_value());
    // 2500 frames exceed the kept slots, so exactly SLOTS are reported, all of them outermost.
    ASSERT_EQ(callstack->size(), ThreadStack::SLOTS);
    const FunctionId deep_id(eval_u64("_hook_probe.expected_id(deep.__code__)"));
    const int32_t call_index = eval_long("deep_info['call_index']");
    // The two indexes differ, so the loop below shows that the innermost kept frame is not read
    // live.
    ASSERT_NE(call_index, eval_long("deep_info['live_index']"));
    EXPECT_EQ(callstack->calls[0].line_number,
              LineNumberInfo::BytecodeIndex(eval_long("deep_info['module_index']")));
    for (size_t i = 1; i < callstack->size(); ++i) {
        // The innermost reported frame keeps its call index: the live index is not read.
        ASSERT_EQ(callstack->calls[i],
                  CallSiteId(deep_id, LineNumberInfo::BytecodeIndex(call_index)))
            << i;
    }
}

TEST_F(EvalHook, FramesLeftByAnExceptionArePopped) {
    ASSERT_TRUE(run_python(R"(
def raiser(n):
    if n == 0:
        raise ValueError('deep')
    raiser(n - 1)
def catcher():
    try:
        raiser(10)
    except ValueError:
        pass
    return _hook_probe.depth()
def paused_gen():
    yield 1
    yield 2
def thrown_into():
    g = paused_gen()
    next(g)
    try:
        g.throw(KeyError('k'))
    except KeyError:
        pass
    return _hook_probe.depth()
module_depth = _hook_probe.depth()
depths = (catcher(), thrown_into(), _hook_probe.depth())
)"));
    const long module_depth = eval_long("module_depth");
    EXPECT_GE(module_depth, 1);
    // Inside catcher only its own frame sits above the module frames: the raiser frames left by
    // the exception were popped.
    EXPECT_EQ(eval_long("depths[0]"), module_depth + 1);
    // The generator frame that the thrown KeyError left was popped as well.
    EXPECT_EQ(eval_long("depths[1]"), module_depth + 1);
    EXPECT_EQ(eval_long("depths[2]"), module_depth);

    // An exception that leaves the thread's outermost frame still empties its stack.
    ThreadId worker_tid;
    std::thread worker([&] {
        worker_tid = linux::gettid();
        // run_python fails as the ValueError escapes; the listing was taken before the raise.
        EXPECT_FALSE(run_python("listed_while_running = _hook_probe.listed()\nraiser(3)"));
    });
    worker.join();
    EXPECT_EQ(eval_long("listed_while_running"), 1);
    // The exception unwound the outermost frame and the thread left the table.
    EXPECT_FALSE(listed(worker_tid));
}

TEST_F(EvalHook, InstallationAndStartUpChecks) {
    // Installing without the interpreter lock is refused before anything changes.
    EXPECT_THROW(install_custom_eval_function(), Panic);
    // The environment check passes in this test process.
    EXPECT_NO_THROW(startup_environment_check());

    struct Case {
        int major;
        int minor;
        bool matches;
    };
    // Only 3.9 matches; the cases vary the minor number up and down and the major number each way.
    for (const Case& c : {Case{3, 9, true}, Case{3, 8, false}, Case{3, 10, false},
                          Case{2, 9, false}, Case{4, 9, false}}) {
        EXPECT_EQ(c_code_check_python_version(c.major, c.minor), c.matches)
            << c.major << "." << c.minor;
    }
}

}  // namespace
}  // namespace quorvex::python
