#pragma once

// Whose heap the process has: glibc's, which the interposed heap functions wrap and the profiler
// can profile, or another allocator's (jemalloc, tcmalloc, a tool's own), preloaded behind this
// library or in front of it. With another allocator every interposed heap function goes to the
// next definition of its name, the one the program would have called without this library, so
// that a block never reaches an allocator that did not make it; the profiler then refuses to
// start (startup_environment_check).
//
// The answer is looked up once, by the first call of the process into a heap function, which
// can come before any constructor has run and on any thread. The look-up (dlsym) may itself
// allocate; until it is done, a thread that allocates does not wait for it (the dynamic
// linker's lock, which the look-up takes, may be held by that very thread) and gets its block
// from the own heap, whose blocks every heap function recognises in either kind of process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "allocator/interposed_functions.h"
#include "allocator/own_heap.h"

namespace quorvex::allocator {

enum class ProcessAllocator : uint8_t {
    Unknown = 0,
    // Being looked up, by this thread (the look-up allocates) or another.
    LookingUp = 1,
    Glibc = 2,
    Other = 3,
};

// The process's allocator, looked up on the first call. Never waits: LookingUp while a look-up
// is in progress. Keeps errno.
ProcessAllocator process_allocator() noexcept;

// The next definitions of the heap functions after this library: what the program would have
// called without it. Filled before process_allocator() first answers Other, and only then (glibc
// defines every one of these names, and it comes after this library, so none is null).
struct NextHeapFunctions {
#define QUORVEX_NEXT_POINTER(name, result, parameters) result(*name) parameters noexcept = nullptr;
    QUORVEX_HEAP_FUNCTIONS(QUORVEX_NEXT_POINTER)
#undef QUORVEX_NEXT_POINTER
};
extern constinit NextHeapFunctions NEXT_HEAP;

// With another allocator: the file of the object whose malloc the process has, for the message
// that says why the profiler does not start. Null otherwise.
const char* other_allocator_file() noexcept;

// The calling thread's kind (allocator/own_heap.h), settled first when it was not: at its first
// call into a heap function that leaves the common path, a thread of the program becomes one on
// glibc's allocator or on another, as the process's allocator is. While the allocator is being
// looked up it stays Unsettled.
void settle_thread() noexcept;
inline ThreadKind settled_thread_kind() noexcept {
    if (THREAD_KIND == ThreadKind::Unsettled) [[unlikely]]
        settle_thread();
    return THREAD_KIND;
}

// In a child forked while another thread of the parent was looking the allocator up: that thread
// is gone, so the child looks it up again.
void restart_interrupted_lookup_in_child() noexcept;

}  // namespace quorvex::allocator
