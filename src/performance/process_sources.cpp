#include "performance/process_sources.h"

#include <memory>

#include "python/eval_hook.h"
#include "threads/native_thread.h"

namespace quorvex::performance {

std::vector<std::pair<ThreadId, Callstack>> ThreadTableSources::python_callstacks() {
    return python::ALL_THREAD_FRAMES->get_callstacks();
}

std::function<std::optional<FunctionId>(ThreadId)> ThreadTableSources::native_thread_snapshot() {
    // One copy of the table per sampling pass, shared by the lookups of that pass.
    auto snapshot = std::make_shared<const threads::NativeThreadsIdentifier>(
        threads::NativeThreadsIdentifier::create());
    // After the copy, which keeps the threads that this pass saw still exiting.
    threads::forget_ended_threads();
    return [snapshot](ThreadId thread) { return snapshot->get_function_id(thread); };
}

ProcessPerformanceSample sample_current_process() {
    linux::ProcessInformation info;
    ThreadTableSources sources;
    return ProcessPerformanceSample::current_process(info, sources);
}

}  // namespace quorvex::performance
