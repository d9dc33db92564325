#pragma once

// A small finished job for the report writer's tests: a tracking state with named functions and
// allocations, and a sampler whose thread has already ended, fed by explicit ticks from fixed
// call stacks, so that the timelines hold exactly what a test asks for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/threads.h"
#include "memory/callstack.h"
#include "performance/process_sample.h"
#include "performance/sampler.h"
#include "tracker/commands.h"

namespace quorvex::testing {

using linux::ThreadId;
using memory::CallSiteId;
using memory::Callstack;
using memory::FunctionId;
using memory::LineNumberInfo;
using memory::ProcessUid;

inline Callstack stack_of(std::vector<std::pair<uint64_t, uint32_t>> frames) {
    std::vector<CallSiteId> calls;
    for (const auto& [function, line] : frames) {
        calls.emplace_back(FunctionId(function), LineNumberInfo::LineNumber(line));
    }
    return Callstack::from_vec(std::move(calls));
}

// The same Python stacks at every tick; every other thread of the process counts as a native
// thread started by `native_library` (when set).
class FixedSources final : public performance::SampleSources {
  public:
    FixedSources(std::vector<std::pair<ThreadId, Callstack>> stacks,
                 std::optional<FunctionId> native_library)
        : stacks_(std::move(stacks)), native_library_(native_library) {}

    std::vector<std::pair<ThreadId, Callstack>> python_callstacks() override { return stacks_; }
    std::function<std::optional<FunctionId>(ThreadId)> native_thread_snapshot() override {
        const std::optional<FunctionId> library = native_library_;
        return [library](ThreadId) { return library; };
    }

  private:
    const std::vector<std::pair<ThreadId, Callstack>> stacks_;
    const std::optional<FunctionId> native_library_;
};

// A job's sampler whose thread is stopped and joined at once: samples come from `tick` only.
struct StoppedSampler {
    std::shared_ptr<performance::PerformanceTrackerInner> inner;
    performance::PerformanceTracker tracker;

    explicit StoppedSampler(std::vector<std::pair<ThreadId, Callstack>> stacks = {},
                            std::optional<FunctionId> native_library = std::nullopt)
        : inner(std::make_shared<performance::PerformanceTrackerInner>(
              std::make_unique<FixedSources>(std::move(stacks), native_library))),
          tracker(inner, std::make_shared<performance::SteadySamplerClock>()) {
        tracker.stop();
        tracker.join();
    }

    void tick(int times) {
        for (int i = 0; i < times; ++i) inner->add_all_samples();
    }
};

// Registers a function as the register-function command does.
inline void add_function(tracker::TrackerState& state, uint64_t id, std::string filename,
                         std::string function) {
    state.tracker.functions().add_function(FunctionId(id), std::move(filename),
                                           std::move(function));
}

// A sampled allocation of `bytes` at `address`, charged to `stack`.
inline void allocate(tracker::TrackerState& state, uintptr_t address, size_t bytes,
                     const Callstack& stack) {
    const uint32_t id = state.tracker.get_callstack_id(stack);
    state.tracker.add_allocation(ProcessUid(1), address, bytes, id);
}

}  // namespace quorvex::testing
