#pragma once

// The one-way state in which profiling is broken, the panic hook that enters it, and the
// failpoints that tests use to force a panic at chosen places.
//
// Once any internal error (a panic) happens after initialisation, or the state thread can no
// longer be reached, recording stops for good: no more commands are sent, the sampler stops,
// jobs produce no reports, and the interpreter's default frame evaluator is put back.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quorvex::tracker {

class ProfilingBroken {
  public:
    constexpr ProfilingBroken() noexcept = default;
    ProfilingBroken(const ProfilingBroken&) = delete;
    ProfilingBroken& operator=(const ProfilingBroken&) = delete;

    // Stops tracking on the calling thread for good (whether or not the flag was set), then,
    // the first time, sets the flag, frees the glibc blocks that the profiler's threads left to
    // the program's (allocator::stop_deferring) and has the default frame evaluator restored.
    void set_broken() noexcept;

    bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> broken_{false};
};

// The process's flag. Never reset: not by a new job, a new initialisation or a fork (a child
// inherits the parent's value). Constant-initialised and trivially destructible, so it is valid
// from load until the process's last instruction.
extern constinit ProfilingBroken PROFILING_BROKEN;

// Set (release) once the panic hook is installed; never reset.
extern constinit std::atomic<bool> PANIC_HANDLER_INITIALIZED;

// Installs a panic hook that, for every panic on any thread, first marks profiling broken and
// then runs the hook that was installed before (which prints the message). Because the hook runs
// before unwinding, every panic after this call breaks profiling, also one that is caught.
void install_panic_hook();

// When the interpreter is initialised and is the one this library is built for, starts a detached,
// unnamed thread that never tracks and puts the interpreter's default frame evaluator back (taking
// the interpreter lock). Frames already inside our evaluator finish normally; frames started
// afterwards are not seen.
void schedule_reinstall_default_eval_function() noexcept;

// How many restore threads this process has started (for diagnostics and tests).
uint32_t restore_threads_started() noexcept;

// Named fault-injection points, in the build with internal assertions. QUORVEX_FAILPOINT selects
// a point that fires only once the panic hook is installed (so it always breaks profiling);
// QUORVEX_FAILPOINT_PREINIT one that fires at any time. A selected point panics with
// "Failpoint injected: <name>" every time it is reached. Both variables are read once per process,
// on the first call (a forked child keeps the parent's reading). In the optimised build this does
// nothing.
#ifdef QUORVEX_ASSERTIONS
void failpoint(std::string_view name);
#else
inline void failpoint(std::string_view) noexcept {}
#endif

}  // namespace quorvex::tracker
