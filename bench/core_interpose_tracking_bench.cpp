// The interposed allocation functions on threads that track, against glibc's allocator called
// directly, in one program: the same malloc/free loop on 1 and 8 threads.
//
// The program contains the interposed functions themselves (compiled in from the library's
// source, as the interpose unit tests link them), so its own malloc is the profiler's and it can
// switch tracking on for its threads. The sending handle runs on a channel that a drain thread
// empties, so sampled allocations pay the whole reporting path: the guard, the call-stack
// fingerprint and one send.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "allocator/thread_state.h"
#include "exports/interpose.cpp"  // NOLINT: the interposed functions, built into this program
#include "tracker/child_channel.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"

namespace {

using quorvex::allocator::THREAD_STATE;
using quorvex::allocator::ThreadState;
using quorvex::tracker::TrackingCommandEnum;

constexpr size_t kSizes[16] = {32,  48, 64,  24, 512,  96, 4096, 56,
                               128, 40, 200, 72, 1024, 88, 16,   300};
constexpr size_t kBatch = 64;

template <class F>
F opaque(F function) {
    asm volatile("" : "+r"(function));
    return function;
}

// Starts the sending handle once, on a channel whose commands a drain thread discards. The
// channel and the drain behave as the state thread's do: recording commands do not wake the
// drain, which polls.
void start_handle_once() {
    static const bool started = [] {
        auto no_tracking = quorvex::allocator::prevent_tracking();
        using quorvex::tracker::SendToStateThread;
        auto [sender, receiver] = quorvex::channel::unbounded_polled<TrackingCommandEnum>(
            SendToStateThread::STATE_THREAD_WAKE_BACKLOG);
        using quorvex::tracker::ChildChannel;
        auto* child = new ChildChannel(ChildChannel::create());
        child->sender = std::make_unique<quorvex::tracker::SenderSlot>(std::move(sender));
        // Without a child's own bookkeeping: no channel thread connects here, and an unconnected
        // child's handle wakes its channel thread for every addition.
        child->sends.reset();
        quorvex::tracker::UPDATE_STATE->start_thread(false, child, no_tracking);
        std::thread([receiver = std::move(receiver)]() mutable {
            quorvex::allocator::prevent_tracking().forever();
            for (;;) {
                auto command = receiver.receive_for(SendToStateThread::STATE_THREAD_POLL_INTERVAL);
                if (!command &&
                    command.error() == quorvex::channel::RecvTimeoutError::Disconnected) {
                    break;
                }
            }
        }).detach();
        return true;
    }();
    (void)started;
}

template <bool kTrack>
void malloc_free_loop(benchmark::State& state, void* (*allocate)(size_t), void (*release)(void*)) {
    start_handle_once();
    if (kTrack) THREAD_STATE = ThreadState::tracking(0);
    void* blocks[kBatch];
    size_t next = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) blocks[i] = allocate(kSizes[next++ & 15]);
        for (size_t i = 0; i < kBatch; ++i) release(blocks[i]);
    }
    THREAD_STATE = ThreadState::not_tracking();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_glibc_malloc_free(benchmark::State& state) {
    malloc_free_loop<false>(state, opaque(&::__libc_malloc), opaque(&::__libc_free));
}
BENCHMARK(BM_glibc_malloc_free)->Threads(1)->Threads(8)->UseRealTime();

void BM_tracking_malloc_free(benchmark::State& state) {
    malloc_free_loop<true>(state, opaque(&::malloc), opaque(&::free));
}
BENCHMARK(BM_tracking_malloc_free)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
