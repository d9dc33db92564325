#pragma once

// What the interposed allocation and mapping functions call to report an event: the recording
// operations of the sending handle (memory/api.h), reached through the fork-safe `UPDATE_STATE`.
// Each takes the caller's prevent-tracking guard as proof and never throws: any failure on the way
// (a panic, a failed allocation) marks profiling broken and goes no further.

#include <cstdint>

#include "memory/thread_state.h"

namespace quorvex::memory::recording {

using thread_state::NoTracking;

void add_allocation(const NoTracking& proof, uint64_t address, uint64_t weight) noexcept;
void remove_allocation(const NoTracking& proof, uint64_t address) noexcept;
void add_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;
void remove_mmap(const NoTracking& proof, uint64_t address, uint64_t length) noexcept;

}  // namespace quorvex::memory::recording
