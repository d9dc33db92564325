#pragma once

// One process's answer to a sampling tick: each Python thread's call stack with its scheduling
// state, and per starting library the number of native threads in each state. Also the small
// types the timelines are made of.

#include <tsl/ordered_map.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "linux/threads.h"
#include "memory/callstack.h"
#include "performance/small_rng.h"
#include "util/error.h"
#include "util/wire.h"

namespace quorvex::performance {

using linux::ALL_THREAD_STATUSES;
using linux::index_of;
using linux::THREAD_STATUS_COUNT;
using linux::ThreadId;
using linux::ThreadStatus;

using memory::Callstack;
using memory::FunctionId;

// An operating-system process id, widened to 64 bits. (The tracker keys its maps by a 32-bit
// process id of its own; the two are different types.)
struct ProcessUid {
    uint64_t value = 0;
    friend constexpr bool operator==(ProcessUid, ProcessUid) = default;
    friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;
};

// How many threads are in each state, indexed by ThreadStatus. Counts of one sample are whole
// numbers; a timeline slot holds the mean over the slices it summarises.
struct ThreadStatusCounts {
    std::array<float, THREAD_STATUS_COUNT> counts{};

    float& operator[](ThreadStatus status) { return counts[index_of(status)]; }
    float operator[](ThreadStatus status) const { return counts[index_of(status)]; }

    static ThreadStatusCounts unstarted() { return {}; }
    static ThreadStatusCounts dead() { return {}; }

    friend bool operator==(const ThreadStatusCounts&, const ThreadStatusCounts&) = default;
};

// The summariser of the native-thread timeline: the per-state arithmetic mean over the slots
// (sum divided by the number of slots, in 32-bit floats). It draws nothing from the generator.
struct MeanThreadStatusCount {
    ThreadStatusCounts summarize(std::span<ThreadStatusCounts> slots, SmallRng&) const;
    void advance(size_t, SmallRng&) const {}
};

// One thread's timeline item for one slice.
class CallstackWithStatus {
  public:
    struct Unstarted {
        friend bool operator==(Unstarted, Unstarted) = default;
    };
    struct Sampled {
        ThreadStatus status;
        std::shared_ptr<const Callstack> callstack;
    };
    struct Dead {
        friend bool operator==(Dead, Dead) = default;
    };

    // Unstarted.
    CallstackWithStatus() = default;
    static CallstackWithStatus unstarted() { return CallstackWithStatus(); }
    static CallstackWithStatus dead() { return CallstackWithStatus(Dead{}); }
    static CallstackWithStatus sampled(ThreadStatus status,
                                       std::shared_ptr<const Callstack> callstack) {
        return CallstackWithStatus(Sampled{status, std::move(callstack)});
    }

    bool is_unstarted() const { return std::holds_alternative<Unstarted>(value_); }
    bool is_dead() const { return std::holds_alternative<Dead>(value_); }
    // A slot that shows the thread (the timeline's summaries keep these over the others).
    bool is_sampled() const { return std::holds_alternative<Sampled>(value_); }
    const Sampled* as_sampled() const { return std::get_if<Sampled>(&value_); }
    const std::variant<Unstarted, Sampled, Dead>& value() const { return value_; }

    // Sampled items are equal when their states and their stacks' frames are.
    friend bool operator==(const CallstackWithStatus& a, const CallstackWithStatus& b);

  private:
    explicit CallstackWithStatus(std::variant<Unstarted, Sampled, Dead> value)
        : value_(std::move(value)) {}
    std::variant<Unstarted, Sampled, Dead> value_;
};

struct PythonThreadCallstack {
    ThreadId thread;
    Callstack callstack;
    ThreadStatus status = ThreadStatus::Other;
    friend bool operator==(const PythonThreadCallstack&, const PythonThreadCallstack&) = default;
};

// Where current_process takes what only the profiler's thread tables know. The sampler plugs in
// the frame hook's thread table and the native-thread table; tests plug in fakes.
class SampleSources {
  public:
    virtual ~SampleSources() = default;

    // Every thread that is inside Python code with its call stack, in the thread table's order.
    // Empty when the stacks cannot be read.
    virtual std::vector<std::pair<ThreadId, Callstack>> python_callstacks() = 0;

    // One snapshot of the native-thread table, asked about threads that run no Python code: the
    // pseudo function of the library that started the thread (FunctionId::UNKNOWN for a thread
    // the table does not hold), or nothing for the profiler's own threads, which are not counted.
    virtual std::function<std::optional<FunctionId>(ThreadId)> native_thread_snapshot() = 0;
};

struct ProcessPerformanceSample {
    ProcessUid pid;
    std::vector<PythonThreadCallstack> python_thread_callstacks;
    tsl::ordered_map<FunctionId, ThreadStatusCounts> native_threads;

    // The sample of the calling process. Reads the process's thread states afresh through
    // `info` (the process may be missing: then every Python thread is Other and no native thread
    // is counted), then the stacks, then, only when the process was found, the native-thread
    // snapshot. The main thread is a Python thread or nothing: outside Python code it is not
    // counted as a native thread.
    static ProcessPerformanceSample current_process(linux::ProcessInformation& info,
                                                    SampleSources& sources);

    // The compact binary form exchanged between processes.
    void encode(wire::Writer& out) const;
    // Refuses a state index of 4 or more with the serialiser's text.
    static Result<ProcessPerformanceSample> decode(wire::Reader& in);

    friend bool operator==(const ProcessPerformanceSample& a, const ProcessPerformanceSample& b);
};

}  // namespace quorvex::performance

template <>
struct std::hash<quorvex::performance::ProcessUid> {
    size_t operator()(quorvex::performance::ProcessUid id) const noexcept {
        return std::hash<uint64_t>{}(id.value);
    }
};
