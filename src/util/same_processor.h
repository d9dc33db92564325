#pragma once

// Threads that a freshly forked child starts: started on the processor of the thread that starts
// them, and kept there until they let go.
//
// The kernel flushes a process's address translations, at every change to its page tables (each
// copy-on-write fault of a fresh child is one), on every processor the process has lately run
// on. A thread started in a single-threaded child runs at once, mostly on another processor, and
// from then on every fault of the child interrupts that processor too, which in a virtual
// machine costs more than the fault itself. A thread started on the caller's processor adds none.

#include <sched.h>

#include <optional>

namespace quorvex {

// For its lifetime, pins the calling thread to the processor it runs on, so that a thread it
// creates meanwhile starts there with the same pin; then gives the caller its own affinity back.
// When the affinity cannot be read or set, it changes nothing. errno is left as it was.
class StartOnThisProcessor {
  public:
    StartOnThisProcessor() noexcept;
    ~StartOnThisProcessor();
    StartOnThisProcessor(const StartOnThisProcessor&) = delete;
    StartOnThisProcessor& operator=(const StartOnThisProcessor&) = delete;

    // The caller's own affinity, when the pin was made: what a thread started meanwhile gives
    // itself back with let_go_of_processor.
    const std::optional<cpu_set_t>& original() const { return original_; }

  private:
    std::optional<cpu_set_t> original_;
};

// Gives the calling thread `affinity` (nothing: no change). errno is left as it was.
void let_go_of_processor(const std::optional<cpu_set_t>& affinity) noexcept;

}  // namespace quorvex
