/*
 * Provides the native-thread summariser, equality for timeline items and samples, collection of
 * the calling process's sample, and its wire form. current_process reads thread states, then
 * Python stacks, then the native-thread snapshot. decode reads exactly the fields encode writes,
 * in the same order.
 */
#include "performance/process_sample.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace quorvex::performance {

// Per-state mean: slots {2, 0, 0, 0} and {1, 1, 0, 0} give {1.5, 0.5, 0, 0}. No slots give all
// zeros, and the generator is not used.
ThreadStatusCounts MeanThreadStatusCount::summarize(std::span<ThreadStatusCounts> slots,
                                                    SmallRng&) const {
    ThreadStatusCounts mean;
    if (slots.empty()) return mean;
    const auto n = static_cast<float>(slots.size());
    for (size_t s = 0; s < THREAD_STATUS_COUNT; ++s) {
        float sum = 0.0f;
        for (const ThreadStatusCounts& slot : slots) sum += slot.counts[s];
        mean.counts[s] = sum / n;
    }
    return mean;
}

// Different alternatives are unequal; two Unstarted or two Dead items are equal. Sampled items
// need the same state. Then the same pointer (both null included) is equal, a single null is not,
// and otherwise the stacks' frames are compared.
bool operator==(const CallstackWithStatus& a, const CallstackWithStatus& b) {
    if (a.value_.index() != b.value_.index()) return false;
    const auto* sa = a.as_sampled();
    if (sa == nullptr) return true;
    const auto* sb = b.as_sampled();
    if (sa->status != sb->status) return false;
    if (sa->callstack == sb->callstack) return true;
    if (!sa->callstack || !sb->callstack) return false;
    return *sa->callstack == *sb->callstack;
}

// Python threads are compared in order; native threads are compared as a map (same size, and each
// of a's functions is found in b with equal counts), so insertion order does not matter.
bool operator==(const ProcessPerformanceSample& a, const ProcessPerformanceSample& b) {
    if (a.pid != b.pid || a.python_thread_callstacks != b.python_thread_callstacks ||
        a.native_threads.size() != b.native_threads.size()) {
        return false;
    }
    for (const auto& [function, counts] : a.native_threads) {
        auto found = b.native_threads.find(function);
        if (found == b.native_threads.end() || !(found->second == counts)) return false;
    }
    return true;
}

ProcessPerformanceSample ProcessPerformanceSample::current_process(linux::ProcessInformation& info,
                                                                   SampleSources& sources) {
    ProcessPerformanceSample sample;
    const auto pid = static_cast<uint64_t>(::getpid());
    sample.pid = ProcessUid{pid};

    // A failed refresh leaves the process out of `info`; that is handled below.
    info.refresh_process(pid);
    const linux::ProcessRecord* process = info.process(pid);

    std::vector<std::pair<ThreadId, Callstack>> stacks = sources.python_callstacks();
    std::unordered_map<ThreadId, ThreadStatus> statuses;
    if (process != nullptr) statuses = linux::get_thread_statuses(*process);

    // Python threads are remembered so that the native pass below skips them. A Python thread with
    // no listed state gets Other.
    std::unordered_set<ThreadId> python_threads;
    python_threads.reserve(stacks.size());
    sample.python_thread_callstacks.reserve(stacks.size());
    for (auto& [thread, callstack] : stacks) {
        python_threads.insert(thread);
        auto found = statuses.find(thread);
        ThreadStatus status = found == statuses.end() ? ThreadStatus::Other : found->second;
        sample.python_thread_callstacks.push_back(
            PythonThreadCallstack{thread, std::move(callstack), status});
    }

    if (process != nullptr) {
        // Taken after the states were read: a thread listed there is in the snapshot or known
        // to be starting (native_thread.h).
        auto function_of = sources.native_thread_snapshot();
        for (const auto& [thread, status] : statuses) {
            if (python_threads.contains(thread)) continue;
            // The main thread runs the program's Python: outside it (before the first frame,
            // after the last, in exit handlers that run none) it is no native thread of some
            // library, and counting it would chart a thread the program never started.
            if (thread.value == pid) continue;
            // An empty snapshot function counts no thread, and a thread mapped to nothing (a
            // profiler thread) is skipped. Any other thread adds 1 to its library's count for its
            // state, so two waiting threads of one library give Waiting 2.
            std::optional<FunctionId> function = function_of ? function_of(thread) : std::nullopt;
            if (!function) continue;
            auto [entry, inserted] = sample.native_threads.try_emplace(*function);
            entry.value()[status] += 1.0f;
        }
    }
    return sample;
}

// Layout: pid and thread count, then per thread its id, stack and state index. After that comes
// the function count, then per function its id and four f32 counts in state order.
void ProcessPerformanceSample::encode(wire::Writer& out) const {
    out.u64(pid.value);
    out.length(python_thread_callstacks.size());
    for (const PythonThreadCallstack& entry : python_thread_callstacks) {
        out.u64(entry.thread.value);
        entry.callstack.encode(out);
        out.variant(static_cast<uint32_t>(entry.status));
    }
    out.length(native_threads.size());
    for (const auto& [function, counts] : native_threads) {
        function.encode(out);
        for (float count : counts.counts) out.f32(count);
    }
}

Result<ProcessPerformanceSample> ProcessPerformanceSample::decode(wire::Reader& in) {
    ProcessPerformanceSample sample;
    sample.pid = ProcessUid{QUORVEX_TRY(in.u64())};

    // Counts come from another process: reserve no more than the remaining input can hold, so a
    // corrupt count cannot make us allocate without bound.
    const uint64_t threads = QUORVEX_TRY(in.length());
    constexpr size_t MIN_THREAD_BYTES = 8 + 8 + 4;
    sample.python_thread_callstacks.reserve(
        std::min<uint64_t>(threads, in.remaining() / MIN_THREAD_BYTES));
    for (uint64_t i = 0; i < threads; ++i) {
        PythonThreadCallstack entry;
        entry.thread = ThreadId{QUORVEX_TRY(in.u64())};
        entry.callstack = QUORVEX_TRY(Callstack::decode(in));
        // The variant read is bounded by THREAD_STATUS_COUNT, so the cast only receives a state
        // index below it.
        entry.status = static_cast<ThreadStatus>(QUORVEX_TRY(in.variant(THREAD_STATUS_COUNT)));
        sample.python_thread_callstacks.push_back(std::move(entry));
    }

    const uint64_t functions = QUORVEX_TRY(in.length());
    constexpr size_t FUNCTION_BYTES = 8 + 4 * 4;
    sample.native_threads.reserve(std::min<uint64_t>(functions, in.remaining() / FUNCTION_BYTES));
    for (uint64_t i = 0; i < functions; ++i) {
        FunctionId function = QUORVEX_TRY(FunctionId::decode(in));
        ThreadStatusCounts counts;
        for (float& count : counts.counts) count = QUORVEX_TRY(in.f32());
        // A repeated function id keeps its last counts, so the map can end up smaller than the
        // claimed count.
        sample.native_threads.insert_or_assign(function, counts);
    }
    return sample;
}

}  // namespace quorvex::performance
