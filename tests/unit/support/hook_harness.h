#pragma once

// Brings up, once per test program, the pieces that the frame-hook and call-stack tests need:
// the embedded interpreter, the state-thread sending handle (UPDATE_STATE) running on a channel
// whose receiving end the test reads instead of a state thread, and the frame-evaluation hook.
// It also adds a Python module "_hook_probe" through which Python code can look at what the
// profiler sees of the calling thread:
//
//   _hook_probe.stack()        the shadow stack as [(function id, bytecode index), ...],
//                              outermost first, the innermost index live; [] when empty
//   _hook_probe.depth()        the shadow stack's depth
//   _hook_probe.stored_id(c)   the function id stored in code object c's slot, or None
//   _hook_probe.expected_id(c) the id that c's file name, name and first line hash to
//   _hook_probe.listed()       whether the calling thread is in ALL_THREAD_FRAMES
//   _hook_probe.fingerprint()  (hash1, hash2) of the calling thread's call stack, captured as
//                              the allocation hooks capture it (registering it on first sight)

#include <vector>

#include "tracker/commands.h"
#include "util/channel.h"

namespace quorvex::testing {

class ProfilerHarness {
  public:
    // Starts everything on the first call; later calls return the same harness.
    static ProfilerHarness& start();

    // Every command sent through UPDATE_STATE since the previous call, in order.
    std::vector<tracker::TrackingCommandEnum> take_commands();

    // Use start().
    explicit ProfilerHarness(channel::Receiver<tracker::TrackingCommandEnum> receiver)
        : receiver_(std::move(receiver)) {}

  private:
    channel::Receiver<tracker::TrackingCommandEnum> receiver_;
};

}  // namespace quorvex::testing
