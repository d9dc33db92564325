#include <atomic>

#include "ipc/parent.h"
#include "performance/sampler.h"
#include "util/panic.h"

namespace quorvex::ipc {

namespace {
// Set once, never cleared: a plain global, so a forked child keeps it too.
constinit std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};
}  // namespace

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
    ChildProcessManager* expected = nullptr;
    ChildProcessManager* raw = manager.get();
    if (!CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
        panic("the child process manager is already set");
    }
    // Kept until the process ends, on purpose.
    (void)manager.release();
    performance::set_child_sampler(raw);
}

ChildProcessManager* child_process_manager() {
    return CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
}

}  // namespace quorvex::ipc
