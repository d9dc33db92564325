// The C library's allocation, mapping and thread-creation functions, as this library replaces
// them when it is preloaded.
//
// Each function only decides and forwards. The decision is the calling thread's tracking state
// (memory/thread_state.h): one thread-local read, an add, a compare and a write; nothing on that
// path allocates, locks, makes a system call or throws, because it runs inside every allocation
// of every thread of the process, before initialisation, during thread start and exit. Only when
// an event is to be reported does a function take the prevent-tracking guard, so that whatever
// the report allocates or maps is neither counted nor reported again, and hand the event to the
// state thread (memory/recording.h).
//
// Ordering: removals are reported before the block or mapping goes back to the C library or the
// kernel (afterwards another thread could receive the same address and report it first);
// additions after the block or mapping exists.
//
// errno: each function leaves it exactly as the C library's own would. Reporting can make system
// calls (a contended lock's futex wait fails with EAGAIN, a log line is written), so every
// reporting path keeps the caller's errno across the report (`KeptErrno`); the C library's own
// call still sets it as it would.

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "memory/allocation.h"
#include "memory/broken_state.h"
#include "memory/thread_state.h"
#include "recording/recording.h"
#include "threads/native_thread.h"

namespace {

using quorvex::memory::allocation::HeapBlock;
using quorvex::memory::allocation::saturating_product;
using quorvex::memory::thread_state::NoTracking;
using quorvex::memory::thread_state::prevent_tracking;
using quorvex::memory::thread_state::should_sample_allocation;
using quorvex::memory::thread_state::should_track;
using quorvex::memory::thread_state::THREAD_STATE;
namespace real_libc = quorvex::memory::libc_overrides::real_libc;
namespace recording = quorvex::recording;

// The errno of the scope's start, put back at its end: around a report, which may make system
// calls, on the reporting paths only.
class KeptErrno {
  public:
    KeptErrno() noexcept : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

  private:
    int saved_;
};

// The reporting path of a sampled allocation: allocate a block that `free` will recognise, and
// report it when there is one. Out of line, so that the common path stays a few instructions.
template <class Allocate>
[[gnu::noinline, gnu::cold]] void* allocate_sampled(uint64_t weight, Allocate allocate) noexcept {
    const NoTracking guard = prevent_tracking();
    const HeapBlock block = allocate();  // sets errno as the C library does
    if (block) {
        const KeptErrno kept;
        recording::add_allocation(guard, block.get_address(), weight);
    }
    return block.as_pointer();
}

// Whether the calling thread tracks, from its own state alone: one thread-local read. Most
// threads never track, and for them this is the whole decision.
inline bool thread_tracks() noexcept { return THREAD_STATE.should_track(); }

// A block that may be tracked is at least as large as the smallest sampled block; on a tracking
// thread its removal is reported (the tracker ignores addresses it does not hold).
//
// `free` first rules out small blocks by their chunk header alone (`may_be_sampled`: one read,
// no call), on every thread: the blocks of nearly every free, tracking or not, are decided there
// without even reading the thread's state. The rest come here, out of line: the thread's own
// state, then the exact test (the usable size), and only then the full tracking check, which
// counts itself in a process-wide counter; it answers the same, and threads that do not track
// never touch that shared counter.
[[gnu::noinline]] void report_possible_removal(void* ptr) noexcept {
    if (thread_tracks() && HeapBlock::wrap(ptr).is_probably_sampled() && should_track()) {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::remove_allocation(guard, reinterpret_cast<uintptr_t>(ptr));
    }
}

inline bool may_report_removal(void* ptr) noexcept {
    return ptr != nullptr && HeapBlock::wrap(ptr).may_be_sampled();
}

// `free` of a block that may be sampled: its report, then the block goes back. One out-of-line
// call that `free` jumps to, so that `free` itself needs no stack frame.
[[gnu::noinline, gnu::cold]] void free_possibly_sampled(void* ptr) noexcept {
    report_possible_removal(ptr);
    HeapBlock::wrap(ptr).free();
}

}  // namespace

// The build hides every symbol by default; these are the process's allocator and must be seen.
#define QUORVEX_INTERPOSED __attribute__((visibility("default")))

extern "C" {

QUORVEX_INTERPOSED void* malloc(size_t size) noexcept {
    // Laid out for tracking threads: their count goes straight through to glibc's malloc with one
    // taken jump. (Putting the threads that do not track first instead, with the count out of
    // line, made them about 3 % faster and tracking threads about 3 % slower.)
    if (const uint64_t weight = should_sample_allocation(size)) [[unlikely]] {
        return allocate_sampled(weight, [=] { return HeapBlock::malloc_sampled(size); });
    }
    return HeapBlock::malloc(size).as_pointer();
}

QUORVEX_INTERPOSED void* calloc(size_t nmemb, size_t size) noexcept {
    if (const uint64_t weight = should_sample_allocation(saturating_product(nmemb, size)))
        [[unlikely]] {
        return allocate_sampled(weight, [=] { return HeapBlock::calloc_sampled(nmemb, size); });
    }
    return HeapBlock::calloc(nmemb, size).as_pointer();
}

QUORVEX_INTERPOSED void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (const uint64_t weight = should_sample_allocation(size)) [[unlikely]] {
        return allocate_sampled(weight,
                                [=] { return HeapBlock::aligned_alloc_sampled(alignment, size); });
    }
    return HeapBlock::aligned_alloc(alignment, size).as_pointer();
}

QUORVEX_INTERPOSED int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
    if (const uint64_t weight = should_sample_allocation(size)) [[unlikely]] {
        const NoTracking guard = prevent_tracking();
        const int result = HeapBlock::posix_memalign_sampled(memptr, alignment, size);
        if (*memptr != nullptr) {
            const KeptErrno kept;
            recording::add_allocation(guard, reinterpret_cast<uintptr_t>(*memptr), weight);
        }
        return result;
    }
    return real_libc::posix_memalign(memptr, alignment, size);
}

QUORVEX_INTERPOSED void free(void* ptr) noexcept {
    // Laid out so that a small block falls straight through to glibc's free: one taken jump.
    if (!may_report_removal(ptr)) [[likely]]
        return HeapBlock::wrap(ptr).free();
    free_possibly_sampled(ptr);
}

QUORVEX_INTERPOSED void* realloc(void* ptr, size_t new_size) noexcept {
    if (may_report_removal(ptr)) [[unlikely]]
        report_possible_removal(ptr);
    const HeapBlock old_block = HeapBlock::wrap(ptr);
    if (const uint64_t weight = should_sample_allocation(new_size)) [[unlikely]] {
        return allocate_sampled(weight,
                                [=] { return HeapBlock::realloc_sampled(old_block, new_size); });
    }
    return HeapBlock::realloc(old_block, new_size).as_pointer();
}

// One function under three names: mmap, mmap64 and quorvex_mmap_impl.
QUORVEX_INTERPOSED void* quorvex_mmap_impl(void* addr, size_t length, int prot, int flags, int fd,
                                           off_t offset) noexcept {
    void* result = real_libc::mmap(addr, length, prot, flags, fd, offset);
    // Every anonymous mapping is reported in full; file-backed ones never.
    if (result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && should_track()) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::add_mmap(guard, reinterpret_cast<uintptr_t>(result), length);
    }
    return result;
}

QUORVEX_INTERPOSED void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                              off_t offset) noexcept __attribute__((alias("quorvex_mmap_impl")));
QUORVEX_INTERPOSED void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                off64_t offset) noexcept
    __attribute__((alias("quorvex_mmap_impl")));

QUORVEX_INTERPOSED int munmap(void* addr, size_t length) noexcept {
    // Every unmapping on a tracking thread, anonymous or not: the range map removes only what
    // it holds.
    if (should_track()) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::remove_mmap(guard, reinterpret_cast<uintptr_t>(addr), length);
    }
    return real_libc::munmap(addr, length);
}

QUORVEX_INTERPOSED int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                      void* (*start_routine)(void*), void* arg) noexcept {
    namespace threads = quorvex::threads;
    // The shim's preparation may change errno; the real function is called with the caller's.
    const int caller_errno = errno;
    try {
        if (quorvex::memory::broken_state::PROFILING_BROKEN.is_broken()) {
            return threads::REAL_PTHREAD_CREATE()(thread, attributes, start_routine, arg);
        }
        return threads::create_thread_with_shim(thread, attributes, start_routine, arg);
    } catch (...) {
        // A panic (which has marked profiling broken) or a failed allocation before the thread
        // was created: the program still gets its thread, without the shim.
    }
    errno = caller_errno;
    try {
        return threads::REAL_PTHREAD_CREATE()(thread, attributes, start_routine, arg);
    } catch (...) {
        return EAGAIN;  // no next pthread_create exists
    }
}

}  // extern "C"
