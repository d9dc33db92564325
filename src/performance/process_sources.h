#pragma once

// The sample sources of a real process: the Python call stacks come from the frame hook's
// thread table, the native threads from the thread-creation hook's table.

#include "performance/process_sample.h"

namespace quorvex::performance {

class ThreadTableSources final : public SampleSources {
  public:
    std::vector<std::pair<ThreadId, Callstack>> python_callstacks() override;
    std::function<std::optional<FunctionId>(ThreadId)> native_thread_snapshot() override;
};

// The sample of the calling process, read with a fresh process-information handle (what a child
// answers to its parent's sampling request).
ProcessPerformanceSample sample_current_process();

}  // namespace quorvex::performance
