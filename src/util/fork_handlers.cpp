#include "util/fork_handlers.h"

#include <pthread.h>

#include <atomic>

namespace quorvex {

namespace {

// Plain function pointers in static storage: readable in a fork handler whatever the parent's
// other threads were doing.
constinit std::atomic<void (*)()> PREPARE[FORK_STAGES]{};
constinit std::atomic<void (*)()> PARENT[FORK_STAGES]{};
constinit std::atomic<void (*)()> CHILD[FORK_STAGES]{};

void run(std::atomic<void (*)()>& slot) {
    if (void (*handler)() = slot.load(std::memory_order_acquire)) handler();
}

extern "C" void prepare_fork() {
    for (unsigned stage = FORK_STAGES; stage-- > 0;) run(PREPARE[stage]);
}

extern "C" void after_fork_in_parent() {
    for (unsigned stage = 0; stage < FORK_STAGES; ++stage) run(PARENT[stage]);
}

extern "C" void after_fork_in_child() {
    for (unsigned stage = 0; stage < FORK_STAGES; ++stage) run(CHILD[stage]);
}

// At load, before any thread of the library exists. The result is not examined: it fails only
// without memory, at load.
[[gnu::constructor]] void register_fork_handlers() {
    (void)::pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void set_fork_handlers(ForkStage stage, ForkHandlers handlers) noexcept {
    const auto index = static_cast<unsigned>(stage);
    PREPARE[index].store(handlers.prepare, std::memory_order_release);
    PARENT[index].store(handlers.parent, std::memory_order_release);
    CHILD[index].store(handlers.child, std::memory_order_release);
}

}  // namespace quorvex
