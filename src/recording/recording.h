#pragma once

// What the interposed allocation and mapping functions call to report an event. An addition
// captures the calling thread's call stack, registers the stack with the state-thread handle the
// first time this process sees it and then sends the command that names its fingerprint, so the
// stack always reaches the channel before any command of this thread that names it.
//
// Each operation takes the caller's prevent-tracking guard as proof and never throws: any failure
// on the way (a panic, a failed allocation) marks profiling broken and goes no further, so no
// command is lost unnoticed.

#include <cstdint>

#include "allocator/thread_state.h"
#include "memory/callstack_fingerprint.h"
#include "tracker/state_thread.h"

namespace quorvex::recording {

using allocator::NoTracking;
using tracker::SendToStateThread;

// The calling thread's call-stack fingerprint; the first time this process sees the stack, the
// stack is registered through `handle` before this returns. Failures reach the caller.
memory::CallstackFingerprint register_current_callstack(SendToStateThread& handle,
                                                        const NoTracking& proof);

// The recording operations on the process's handle, `UPDATE_STATE`.
void add_allocation(const NoTracking& proof, uint64_t address, uint64_t size) noexcept;
void remove_allocation(const NoTracking& proof, uint64_t address) noexcept;
void add_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
void remove_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
// An anonymous mapping that nothing can use yet (PROT_NONE): no call stack is captured.
void add_reserved_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
// A changed protection: made accessible, it is an addition (the call stack is captured, and
// after profiling broke the thread stops tracking instead); made PROT_NONE, a removal.
void protect_mmap(const NoTracking& proof, uint64_t address, uint64_t length,
                  bool accessible) noexcept;
// Before mremap: the old range is set aside.
void begin_remap_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
// After mremap: where it went (the old range when the call failed). A growth is an addition, as
// for protect_mmap; otherwise no call stack is captured.
void end_remap_mmap(const NoTracking& proof, uint64_t old_address, uint64_t old_length,
                    uint64_t new_address, uint64_t new_length, bool old_kept) noexcept;
// Before a call that may unmap the range (munmap, a fixed mmap over it): what is tracked there
// stops counting and is set aside.
void begin_unmap_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
// After it: the range is gone (the call succeeded), or still there and counted again.
void end_unmap_mmap(const NoTracking& proof, uint64_t address, uint64_t length,
                    bool unmapped) noexcept;

// The same on a given handle; a failure marks the handle's broken flag.
void add_allocation(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
                    uint64_t size) noexcept;
void add_mmap(SendToStateThread& handle, const NoTracking& proof, uint64_t address,
              uint64_t length) noexcept;

}  // namespace quorvex::recording
