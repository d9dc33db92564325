// The state thread and the sends that feed it.
//
// BM_state_thread_apply: how many allocation and removal commands per second the state thread's
// loop takes off its channel and applies to the tracker (the queue is filled beforehand, so only
// the state thread's own work is timed). It must stay well above a million per second.
//
// BM_try_send_*: what a send from a hook costs: one lock and one append to the unbounded queue,
// with a running state thread draining it meanwhile. BM_channel_send and BM_mutex_lock_unlock
// are the two parts measured alone, for comparison; BM_try_send_not_started is a send that is
// dropped (before start or after a stop).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "allocator/thread_state.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"
#include "util/channel.h"

namespace {

using namespace quorvex;
using namespace quorvex::tracker;
using quorvex::memory::CallSiteId;
using quorvex::memory::LineNumberInfo;

const CallstackFingerprint kFingerprint{.hash1 = 0x1234, .hash2 = 0x5678};

Callstack bench_stack() {
    std::vector<CallSiteId> calls;
    for (uint64_t i = 0; i < 20; ++i) {
        calls.emplace_back(FunctionId(1000 + i), LineNumberInfo::BytecodeIndex(2 * int32_t(i)));
    }
    return Callstack::from_vec(std::move(calls));
}

// Additions at new addresses, each followed (64 commands later) by the removal of an earlier one,
// as a program that keeps a steady amount of sampled memory live; every removal runs the peak
// check.
void BM_state_thread_apply(benchmark::State& state) {
    const int64_t commands = state.range(0);
    constexpr uint64_t kLive = 64;
    for (auto _ : state) {
        state.PauseTiming();
        auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
        (void)sender.send(RegisterCallstackCommand{kFingerprint, bench_stack()});
        for (int64_t i = 0; i < commands / 2; ++i) {
            const uint64_t address = 0x10000 + 64 * uint64_t(i);
            (void)sender.send(AddAllocationCommand{ProcessUid(7), kFingerprint, address, 1 << 20});
            if (uint64_t(i) >= kLive) {
                (void)sender.send(RemoveAllocationCommand{ProcessUid(7), address - 64 * kLive});
            } else {
                (void)sender.send(RemoveAllocationCommand{ProcessUid(7), 1});
            }
        }
        { auto gone = std::move(sender); }
        state.ResumeTiming();
        // Returns once the queue is drained and every sender is gone.
        run_parent_state_thread(std::move(receiver), false);
    }
    state.SetItemsProcessed(state.iterations() * commands);
}
BENCHMARK(BM_state_thread_apply)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

struct RunningHandle {
    tracker::ProfilingBroken broken;
    SendToStateThread handle{broken};

    RunningHandle() {
        const auto proof = allocator::prevent_tracking();
        handle.start_thread(false, nullptr, proof);
        handle.register_callstack(proof, kFingerprint, bench_stack());
    }
};

// Waits until the state thread has applied everything sent so far, then forgets it all, so that
// the next benchmark starts from an empty tracker. (A query gives up after about 10 s, which a
// long queue can exceed: ask again until answered.)
void catch_up(RunningHandle& running, const allocator::NoTracking& proof) {
    while (!running.handle.get_current_allocated_memory(proof)) {
    }
    running.handle.reset(proof);
}

RunningHandle& running_handle() {
    static RunningHandle* running = new RunningHandle();
    return *running;
}

// An addition and the removal of an earlier block per iteration, as a program that keeps a
// steady amount of sampled memory live; the state thread drains the queue meanwhile.
void BM_try_send_allocation_and_removal(benchmark::State& state) {
    RunningHandle& running = running_handle();
    const auto proof = allocator::prevent_tracking();
    uint64_t address = 0x10000;
    for (auto _ : state) {
        running.handle.try_send(
            proof, AddAllocationCommand{ProcessUid(7), kFingerprint, address, 1 << 20});
        running.handle.try_send(proof, RemoveAllocationCommand{ProcessUid(7), address - 64 * 64});
        address += 64;
    }
    catch_up(running, proof);
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_try_send_allocation_and_removal);

// A job whose report waits until released: while it runs, the state thread takes nothing off
// the channel (as during a real report).
class BlockingJob final : public ReportJob {
  public:
    explicit BlockingJob(std::atomic<bool>& release) : release_(release) {}
    void generate_and_upload_report(TrackerState&) override {
        while (!release_.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    std::atomic<bool>& release_;
};

// The send alone (one lock, one append), while the state thread is busy with a report and the
// queue grows.
void BM_try_send_while_state_thread_busy(benchmark::State& state) {
    RunningHandle& running = running_handle();
    const auto proof = allocator::prevent_tracking();
    std::atomic<bool> release{false};
    auto [reply, reply_receiver] = channel::oneshot<DumpDone>();
    running.handle.try_send(proof,
                            DumpCommand{std::make_unique<BlockingJob>(release), std::move(reply)});
    uint64_t address = 0x10000;
    for (auto _ : state) {
        running.handle.try_send(
            proof, AddAllocationCommand{ProcessUid(7), kFingerprint, address, 1 << 20});
        address += 64;
    }
    release.store(true, std::memory_order_release);
    catch_up(running, proof);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_try_send_while_state_thread_busy)->Iterations(1 << 20);

void BM_try_send_not_started(benchmark::State& state) {
    tracker::ProfilingBroken broken;
    SendToStateThread handle(broken);
    const auto proof = allocator::prevent_tracking();
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle.try_send(proof, RemoveAllocationCommand{ProcessUid(7), 1}));
    }
}
BENCHMARK(BM_try_send_not_started);

void BM_channel_send(benchmark::State& state) {
    auto [sender, receiver] = channel::unbounded<TrackingCommandEnum>();
    int64_t queued = 0;
    for (auto _ : state) {
        (void)sender.send(RemoveAllocationCommand{ProcessUid(7), 1});
        // Keep the queue from growing without bound; drained outside the timing.
        if (++queued == (1 << 20)) {
            state.PauseTiming();
            while (receiver.try_receive()) {
            }
            queued = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_channel_send);

void BM_mutex_lock_unlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_mutex_lock_unlock);

}  // namespace

BENCHMARK_MAIN();
