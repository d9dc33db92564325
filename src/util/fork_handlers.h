#pragma once

// The library's fork handlers, run from one pthread_atfork registration in one stated order.
//
// Several parts of the library must act around every fork of the process: the own heap (its
// lock), the channel's descriptor table (its lock, and in a child of an interpreter fork the
// parent's descriptors), the descriptors held for the report, and the fork handling proper (the
// mark that the interpreter forks, the reset of the child's state). pthread_atfork runs handlers in
// the order of their registration (the prepare handlers in reverse), which would make that order
// depend on which part of the library happened to register first. Each part therefore fills its
// slot here, and the one registration made at load runs the slots in the order of `ForkStage`:
//
//   prepare, on the forking thread right before the fork: the stages from last to first, so the
//     own heap's lock is the last one taken (a thread that holds the descriptor table's lock may
//     allocate; one that holds the heap's lock never waits for the table);
//   parent, right after the fork: the stages from first to last;
//   child, in the child's only thread right after the fork, before anything else of the library
//     and before the interpreter's own after-fork step: the stages from first to last, so the
//     heap is usable and the descriptor table free before the fork handling runs. A child
//     handler takes no lock and allocates nothing: every other thread of the parent is gone, and
//     whatever they held stays held.

namespace quorvex {

enum class ForkStage : unsigned {
    // allocator/own_heap: the lock of the profiler's own heap.
    OwnHeap = 0,
    // ipc/channel_descriptors: the table of the channel's descriptors, and the parent's
    // descriptors in a child.
    ChannelDescriptors = 1,
    // local_report/descriptor_reserve: a child lets go of the descriptors held for the report.
    DescriptorReserve = 2,
    // setup/fork: the mark of a fork through the interpreter and the reset of the child's state.
    ForkHandling = 3,
};
inline constexpr unsigned FORK_STAGES = 4;

struct ForkHandlers {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Fills the stage's slot (null functions are skipped). Called at load, before any thread of the
// library exists; a later call replaces the slot.
void set_fork_handlers(ForkStage stage, ForkHandlers handlers) noexcept;

}  // namespace quorvex
