#pragma once

// The profiler's threads never take the program's signals.
//
// A signal sent to the process goes to any one thread that does not block it. A program that
// blocks a signal in all its threads and waits for it in one (`sigwait`, `signalfd`) relies on
// no other thread taking it, so every thread the profiler starts blocks every asynchronous
// signal for its whole life. A thread inherits the mask of the thread that creates it, so the
// mask is set around the creation, not in the new thread (which a signal could reach before its
// first instruction); threads that an own thread starts (a library's helper threads) inherit it.

#include <signal.h>

#include <utility>

namespace quorvex {

// The signals an own thread blocks: all but those the kernel raises on the thread that caused
// them (a fault, a bad instruction), which cannot be blocked usefully.
sigset_t own_thread_signal_mask() noexcept;

// While it lives, the calling thread blocks every asynchronous signal; the mask it had is put
// back when it goes. Create the profiler's threads under one of these.
class BlockSignalsForNewThreads {
  public:
    BlockSignalsForNewThreads() noexcept;
    ~BlockSignalsForNewThreads();
    BlockSignalsForNewThreads(const BlockSignalsForNewThreads&) = delete;
    BlockSignalsForNewThreads& operator=(const BlockSignalsForNewThreads&) = delete;

  private:
    sigset_t previous_;
    bool restore_ = false;
};

// Calls `create` (which starts one or more threads) with every asynchronous signal blocked, and
// returns what it returns.
template <class Create>
decltype(auto) start_own_threads(Create&& create) {
    BlockSignalsForNewThreads blocked;
    return std::forward<Create>(create)();
}

}  // namespace quorvex
