// The C library's allocation, mapping and thread-creation functions, as this library replaces
// them when it is preloaded: the functions of allocator/interposed_functions.h.
//
// Each function only decides and forwards. The decision is the calling thread's tracking state
// (allocator/thread_state.h): one thread-local read, an add, a compare and a write; nothing on that
// path allocates, locks, makes a system call or throws, because it runs inside every allocation
// of every thread of the process, before initialisation, during thread start and exit. Only when
// an event is to be reported does a function take the prevent-tracking guard, so that whatever
// the report allocates or maps is neither counted nor reported again, and hand the event to the
// state thread (recording/recording.h).
//
// A thread that does not track reads its kind (allocator/own_heap.h: one more thread-local read)
// and leaves the common path unless it is one of the program's threads on glibc's allocator: the
// profiler's own threads get their blocks from the own heap, so that they do not each make glibc
// reserve an arena; in a process whose allocator is another (allocator/process_allocator.h) every
// heap function goes to that allocator's; and a thread's first call settles which of these it
// is. `free` tells the same apart by the block's address and the word below it, in the compares
// it makes anyway.
//
// Ordering: removals are reported before the block goes back to the C library (afterwards
// another thread could receive the same address and report it first); a range that a call may
// unmap is set aside out of the count before the call, and the call's outcome decides whether it
// is gone or counts again; additions are reported after the block or mapping exists.
//
// Lengths: the kernel maps, unmaps and protects whole pages, rounding every length up; so does
// what is reported.
//
// errno: each function leaves it exactly as the C library's own would. Reporting can make system
// calls (a contended lock's futex wait fails with EAGAIN, a log line is written), so every
// reporting path keeps the caller's errno across the report (`KeptErrno`); the C library's own
// call still sets it as it would.

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "allocator/allocation.h"
#include "allocator/interposed_functions.h"
#include "allocator/own_heap.h"
#include "allocator/process_allocator.h"
#include "allocator/thread_state.h"
#include "recording/recording.h"
#include "threads/native_thread.h"
#include "tracker/broken_state.h"

// Every function of the list has the C library's signature: its address converts to a pointer
// of the listed type only then.
namespace {
#define QUORVEX_CHECK_SIGNATURE(name, result, parameters)                                     \
    [[maybe_unused]] constexpr result(*name##_has_the_listed_signature) parameters noexcept = \
        &::name;
QUORVEX_INTERPOSED_FUNCTIONS(QUORVEX_CHECK_SIGNATURE)
#undef QUORVEX_CHECK_SIGNATURE
}  // namespace

namespace {

using quorvex::allocator::HeapBlock;
using quorvex::allocator::KERNEL_PAGE;
using quorvex::allocator::NEXT_HEAP;
using quorvex::allocator::NoTracking;
using quorvex::allocator::prevent_tracking;
using quorvex::allocator::SampleDecision;
using quorvex::allocator::saturating_product;
using quorvex::allocator::should_track;
using quorvex::allocator::THREAD_STATE;
using quorvex::allocator::ThreadKind;
using quorvex::allocator::ThreadState;
using quorvex::allocator::whole_pages;
namespace allocator = quorvex::allocator;
namespace real_libc = quorvex::allocator::real_libc;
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

// The decision of an allocation function: the sampling decision on a tracking thread (a weight,
// at least 1 MiB, or NOT_SAMPLED), and on a thread that does not track whether it is one of the
// program's threads on glibc's allocator (NOT_SAMPLED) or leaves the common path (OFF_GLIBC). A
// tracking thread's count is one thread-local read, an add, a compare and a write, the least an
// allocation can cost; only threads that do not track read their kind, a second thread-local
// read. (A thread tracks only in a process on glibc's allocator.)
constexpr uint64_t NOT_SAMPLED = 0;
constexpr uint64_t OFF_GLIBC = 1;
inline uint64_t allocation_decision(uint64_t size) noexcept {
    const ThreadState state = THREAD_STATE;
    if (!state.should_track()) [[unlikely]] {
        return allocator::THREAD_KIND != ThreadKind::Program ? OFF_GLIBC : NOT_SAMPLED;
    }
    const SampleDecision decision = state.should_sample_allocation(size);
    THREAD_STATE = decision.next;
    return decision.weight;
}

// The glibc blocks that own threads without an arena let go of, freed on a thread of the
// program: on the reporting paths, which run once per sampled MiB and per mapping, a bounded
// number at a time (allocator::DRAIN_BATCH).
inline void free_deferred_blocks() noexcept { allocator::free_deferred(); }

// ---------------------------------------------------------------------------------------------
// Off the common path.

// An own thread's block: from the own heap, and a request it cannot serve goes to glibc, which
// gives the thread its arena. Nothing here is recorded: those threads never track.
template <class Glibc>
void* own_thread_allocate(size_t size, size_t alignment, bool zeroed, Glibc glibc) noexcept {
    // A size no heap can have is glibc's to refuse, which it does before it needs an arena.
    if (size > PTRDIFF_MAX) return glibc().as_pointer();
    if (void* block = allocator::heap().allocate(size, alignment, zeroed)) return block;
    allocator::mark_thread_has_arena();
    return glibc().as_pointer();  // sets errno as the C library does
}

// While the process's allocator is being looked up (its first allocation, and what the look-up
// allocates itself, on any thread), blocks come from the own heap, which every heap function
// recognises whatever the allocator turns out to be. One it cannot serve fails for want of
// memory.
void* allocate_while_looking_up(size_t size, size_t alignment, bool zeroed) noexcept {
    void* block = allocator::heap().allocate(size, alignment, zeroed);
    if (block == nullptr) errno = ENOMEM;
    return block;
}

// An allocation off the common path, by the thread's kind (settled first): glibc's block for a
// thread of the program that has just settled, the next allocator's in a process with another,
// the own heap's for the profiler's threads and while the allocator is looked up.
template <class Glibc, class Next>
[[gnu::noinline, gnu::cold]] void* allocate_off_glibc(size_t size, size_t alignment, bool zeroed,
                                                      Glibc glibc, Next next) noexcept {
    switch (allocator::settled_thread_kind()) {
        case ThreadKind::Program:
            return glibc().as_pointer();
        case ThreadKind::OtherAllocator:
            return next();
        case ThreadKind::Own:
        case ThreadKind::OwnWithArena:
            return own_thread_allocate(size, alignment, zeroed, glibc);
        case ThreadKind::Unsettled:
            break;
    }
    return allocate_while_looking_up(size, alignment, zeroed);
}

// posix_memalign off the common path: the next allocator's own, or the same checked path as on
// the program's threads around the block that allocate_off_glibc gives.
[[gnu::noinline, gnu::cold]] int posix_memalign_off_glibc(void** memptr, size_t alignment,
                                                          size_t size) noexcept {
    if (allocator::settled_thread_kind() == ThreadKind::OtherAllocator) {
        return NEXT_HEAP.posix_memalign(memptr, alignment, size);
    }
    return real_libc::checked_posix_memalign(memptr, alignment, [=] {
        return allocate_off_glibc(
            size, alignment, false, [=] { return HeapBlock::aligned_alloc(alignment, size); },
            [] { return static_cast<void*>(nullptr); });
    });
}

// The reporting path of a sampled allocation: allocate a block that `free` will recognise, and
// report it when there is one. Out of line, so that the common path stays a few instructions.
template <class Allocate>
[[gnu::noinline, gnu::cold]] void* allocate_sampled(uint64_t weight, Allocate allocate) noexcept {
    const NoTracking guard = prevent_tracking();
    const HeapBlock block = allocate();  // sets errno as the C library does
    if (block) {
        const KeptErrno kept;
        recording::add_allocation(guard, block.get_address(), weight);
        free_deferred_blocks();
    }
    return block.as_pointer();
}

// Every function that allocates one block: glibc's block, the sampled one when the thread's count
// says so, or a block off the common path (`next` is the next allocator's function).
template <class Glibc, class Sampled, class Next>
inline void* allocate_block(uint64_t size, size_t alignment, bool zeroed, Glibc glibc,
                            Sampled sampled, Next next) noexcept {
    if (const uint64_t decision = allocation_decision(size)) [[unlikely]] {
        if (decision == OFF_GLIBC) return allocate_off_glibc(size, alignment, zeroed, glibc, next);
        return allocate_sampled(decision, sampled);
    }
    return glibc().as_pointer();
}

// Whether the calling thread tracks, from its own state alone: one thread-local read. Most
// threads never track, and for them this is the whole decision.
inline bool thread_tracks() noexcept { return THREAD_STATE.should_track(); }

// A block that may be tracked is at least as large as the smallest sampled block; on a tracking
// thread its removal is reported (the tracker ignores addresses it does not hold).
//
// `free` first rules out small blocks by their chunk header alone (one read, no call), on every
// thread: the blocks of nearly every free, tracking or not, are decided there without even
// reading the thread's state. The rest come here, out of line: the thread's own state, then the
// exact test (the usable size), and only then the full tracking check, which counts itself in a
// process-wide counter; it answers the same, and threads that do not track never touch that
// shared counter.
[[gnu::noinline]] void report_possible_removal(void* ptr) noexcept {
    if (thread_tracks() && HeapBlock::wrap(ptr).is_probably_sampled() && should_track()) {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::remove_allocation(guard, reinterpret_cast<uintptr_t>(ptr));
        free_deferred_blocks();
    }
}

// Whether `free` and `realloc` must look closer at a block (not null): the thread has not
// settled on glibc's allocator, the block may be tracked, it is a block of the own heap (whose
// header word is above any limit), or the calling thread is an own thread without an arena
// (whose limit is 0). Two compares with the thread's limits (allocator::FreeLimits): everything
// else goes straight to glibc.
inline bool takes_slow_way(void* ptr) noexcept {
    const allocator::FreeLimits& limits = allocator::FREE_LIMITS;
    return reinterpret_cast<uintptr_t>(ptr) <= limits.reads_above ||
           HeapBlock::wrap(ptr).size_word() > limits.fast_max;
}

void* realloc_slow(void* ptr, size_t new_size) noexcept;

// realloc once any removal is reported: the sampling decision, then glibc's realloc or the
// sampled one; off the common path, the slow way.
inline void* realloc_counted(void* ptr, size_t new_size) noexcept {
    const HeapBlock old_block = HeapBlock::wrap(ptr);
    if (const uint64_t decision = allocation_decision(new_size)) [[unlikely]] {
        if (decision == OFF_GLIBC) return realloc_slow(ptr, new_size);
        return allocate_sampled(decision,
                                [=] { return HeapBlock::realloc_sampled(old_block, new_size); });
    }
    return HeapBlock::realloc(old_block, new_size).as_pointer();
}

// realloc of a block of the own heap (on any thread), or on an own thread (of any block, or of
// none): a new block where this thread's blocks come from, the contents copied, the old block
// freed.
void* realloc_by_moving(void* ptr, size_t new_size) noexcept {
    allocator::OwnHeap& heap = allocator::heap();
    const bool own_thread = allocator::is_own_thread();
    if (ptr == nullptr) {
        return own_thread_allocate(new_size, 0, false, [=] { return HeapBlock::malloc(new_size); });
    }
    // As glibc's: a size of 0 frees the block.
    if (new_size == 0) {
        ::free(ptr);
        return nullptr;
    }
    const bool ours = heap.contains(ptr);
    const size_t old_size = ours ? heap.usable_size(ptr) : HeapBlock::wrap(ptr).usable_size();
    if (ours && new_size <= old_size) return ptr;
    // A new block where this thread's blocks come from (for a thread of the program, through the
    // interposed malloc: it counts like any other), then the old one goes.
    void* moved = own_thread ? own_thread_allocate(new_size, 0, false,
                                                   [=] { return HeapBlock::malloc(new_size); })
                             : ::malloc(new_size);
    if (moved == nullptr) return nullptr;  // the old block stays, as with glibc's realloc
    __builtin_memcpy(moved, ptr, old_size < new_size ? old_size : new_size);
    ::free(ptr);
    return moved;
}

// `realloc` of a block that takes the slow way, or off the common path, by the thread's kind.
[[gnu::noinline, gnu::cold]] void* realloc_slow(void* ptr, size_t new_size) noexcept {
    if (ptr != nullptr && allocator::heap().contains(ptr)) return realloc_by_moving(ptr, new_size);
    switch (allocator::settled_thread_kind()) {
        case ThreadKind::Program:
            if (ptr != nullptr) report_possible_removal(ptr);
            return realloc_counted(ptr, new_size);
        case ThreadKind::OtherAllocator:
            return NEXT_HEAP.realloc(ptr, new_size);
        case ThreadKind::OwnWithArena:
            if (ptr != nullptr) {
                return HeapBlock::realloc(HeapBlock::wrap(ptr), new_size).as_pointer();
            }
            return realloc_by_moving(ptr, new_size);
        case ThreadKind::Own:
            return realloc_by_moving(ptr, new_size);
        case ThreadKind::Unsettled:
            break;
    }
    if (ptr == nullptr) return allocate_while_looking_up(new_size, 0, false);
    // While the allocator is looked up every block handed out is the own heap's: this one is no
    // allocator's we know of, and stays as it is, as a realloc that finds no memory leaves it.
    errno = ENOMEM;
    return nullptr;
}

// `free` of a block that takes the slow way. One out-of-line call that `free` jumps to, so that
// `free` itself needs no stack frame.
[[gnu::noinline, gnu::cold]] void free_slow(void* ptr) noexcept {
    if (allocator::heap().contains(ptr)) return allocator::heap().release(ptr);
    const HeapBlock block = HeapBlock::wrap(ptr);
    switch (allocator::settled_thread_kind()) {
        case ThreadKind::OtherAllocator:
            return NEXT_HEAP.free(ptr);
        case ThreadKind::Unsettled:
            // While the allocator is looked up every block handed out is the own heap's: this
            // one is no allocator's we know of, and is left alone.
            return;
        case ThreadKind::Own:
            // A glibc block on an own thread without an arena: freeing it would make the arena,
            // unless glibc mapped it on its own. It waits for a thread of the program, or, once
            // none reports any more, is freed here after all.
            if (!block.is_mapped_chunk()) return allocator::defer_free(ptr);
            break;
        case ThreadKind::OwnWithArena:
        case ThreadKind::Program:
            break;
    }
    report_possible_removal(ptr);
    block.free();
}

}  // namespace

// The build hides every symbol by default; these are the process's allocator and must be seen.
#define QUORVEX_INTERPOSED __attribute__((visibility("default")))

extern "C" {

QUORVEX_INTERPOSED void* malloc(size_t size) noexcept {
    // Laid out for tracking threads: their count goes straight through to glibc's malloc with one
    // taken jump. (Putting the threads that do not track first instead, with the count out of
    // line, made them about 3 % faster and tracking threads about 3 % slower.)
    return allocate_block(
        size, 0, false, [=] { return HeapBlock::malloc(size); },
        [=] { return HeapBlock::malloc_sampled(size); }, [=] { return NEXT_HEAP.malloc(size); });
}

QUORVEX_INTERPOSED void* calloc(size_t nmemb, size_t size) noexcept {
    return allocate_block(
        saturating_product(nmemb, size), 0, true, [=] { return HeapBlock::calloc(nmemb, size); },
        [=] { return HeapBlock::calloc_sampled(nmemb, size); },
        [=] { return NEXT_HEAP.calloc(nmemb, size); });
}

// glibc's aligned_alloc and memalign are one function.
QUORVEX_INTERPOSED void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return allocate_block(
        size, alignment, false, [=] { return HeapBlock::aligned_alloc(alignment, size); },
        [=] { return HeapBlock::aligned_alloc_sampled(alignment, size); },
        [=] { return NEXT_HEAP.aligned_alloc(alignment, size); });
}

QUORVEX_INTERPOSED void* memalign(size_t alignment, size_t size) noexcept {
    return allocate_block(
        size, alignment, false, [=] { return HeapBlock::aligned_alloc(alignment, size); },
        [=] { return HeapBlock::aligned_alloc_sampled(alignment, size); },
        [=] { return NEXT_HEAP.memalign(alignment, size); });
}

QUORVEX_INTERPOSED void* valloc(size_t size) noexcept {
    return allocate_block(
        size, KERNEL_PAGE, false, [=] { return HeapBlock::valloc(size); },
        [=] { return HeapBlock::aligned_alloc_sampled(KERNEL_PAGE, size); },
        [=] { return NEXT_HEAP.valloc(size); });
}

// Whole pages: counted as such (what the program can use), and a sampled block is at least as
// long. A size with no such rounding is refused by glibc (ENOMEM), sampled or not.
QUORVEX_INTERPOSED void* pvalloc(size_t size) noexcept {
    return allocate_block(
        whole_pages(size), KERNEL_PAGE, false, [=] { return HeapBlock::pvalloc(size); },
        [=] { return HeapBlock::aligned_alloc_sampled(KERNEL_PAGE, whole_pages(size)); },
        [=] { return NEXT_HEAP.pvalloc(size); });
}

QUORVEX_INTERPOSED int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept {
    // Every kind of thread on glibc's allocator answers through
    // real_libc::checked_posix_memalign, as glibc's own posix_memalign: EINVAL before anything
    // else, *memptr untouched on failure.
    if (const uint64_t decision = allocation_decision(size)) [[unlikely]] {
        if (decision == OFF_GLIBC) return posix_memalign_off_glibc(memptr, alignment, size);
        return real_libc::checked_posix_memalign(memptr, alignment, [=] {
            return allocate_sampled(
                decision, [=] { return HeapBlock::aligned_alloc_sampled(alignment, size); });
        });
    }
    return real_libc::posix_memalign(memptr, alignment, size);
}

QUORVEX_INTERPOSED void free(void* ptr) noexcept {
    // Laid out so that a small block falls straight through to glibc's free: one taken jump. The
    // address compare stands for the test of null on a settled thread (its limit is 0).
    const allocator::FreeLimits& limits = allocator::FREE_LIMITS;
    if (reinterpret_cast<uintptr_t>(ptr) > limits.reads_above) [[likely]] {
        if (HeapBlock::wrap(ptr).size_word() <= limits.fast_max) [[likely]]
            return ::__libc_free(ptr);
    } else if (ptr == nullptr) {
        return;
    }
    free_slow(ptr);
}

QUORVEX_INTERPOSED void* realloc(void* ptr, size_t new_size) noexcept {
    if (ptr != nullptr && takes_slow_way(ptr)) [[unlikely]]
        return realloc_slow(ptr, new_size);
    return realloc_counted(ptr, new_size);
}

// Not a function that records: it answers for the blocks of the own heap, which glibc's would
// misread, and forwards everything else.
QUORVEX_INTERPOSED size_t malloc_usable_size(void* ptr) noexcept {
    if (ptr != nullptr && allocator::heap().contains(ptr))
        return allocator::heap().usable_size(ptr);
    if (allocator::process_allocator() == allocator::ProcessAllocator::Other) {
        return NEXT_HEAP.malloc_usable_size(ptr);
    }
    return real_libc::malloc_usable_size(ptr);
}

// One function under three names: mmap, mmap64 and quorvex_mmap_impl.
QUORVEX_INTERPOSED void* quorvex_mmap_impl(void* addr, size_t length, int prot, int flags, int fd,
                                           off_t offset) noexcept {
    // A fixed mapping replaces whatever was mapped in its range: that is set aside first, as
    // for munmap, and gone once the new mapping took its place. A refused call has left it there:
    // the kernel checks the arguments before it touches the range, and (since Linux 6.12) puts
    // the old mappings back when making the new one fails. (An older kernel, or a device's own
    // mmap that fails, can leave a hole where they were: it then counts until the program unmaps
    // the range.)
    const uint64_t pages = whole_pages(length);
    const bool replaces =
        (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) == MAP_FIXED && should_track();
    if (replaces) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::begin_unmap_mmap(guard, reinterpret_cast<uintptr_t>(addr), pages);
    }
    void* result = real_libc::mmap(addr, length, prot, flags, fd, offset);
    if (replaces) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::end_unmap_mmap(guard, reinterpret_cast<uintptr_t>(addr), pages,
                                  result != MAP_FAILED);
    }
    // Every anonymous mapping is reported in full, file-backed ones never; one that nothing can
    // use yet (PROT_NONE) is held as reserved and counts nothing until mprotect opens a part.
    if (result != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0 && should_track()) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        if (prot == PROT_NONE) {
            recording::add_reserved_mmap(guard, reinterpret_cast<uintptr_t>(result), pages);
        } else {
            recording::add_mmap(guard, reinterpret_cast<uintptr_t>(result), pages);
        }
        free_deferred_blocks();
    }
    return result;
}

QUORVEX_INTERPOSED void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                              off_t offset) noexcept __attribute__((alias("quorvex_mmap_impl")));
QUORVEX_INTERPOSED void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                off64_t offset) noexcept
    __attribute__((alias("quorvex_mmap_impl")));

// Every unmapping on a tracking thread, anonymous or not (the range map removes only what it
// holds): set aside before the call, so that once the kernel has freed the range, another
// thread's mapping there never counts beside it; gone or counted again by the call's outcome
// (an unaligned address, say, unmaps nothing).
QUORVEX_INTERPOSED int munmap(void* addr, size_t length) noexcept {
    if (!should_track()) [[likely]]
        return real_libc::munmap(addr, length);
    const uintptr_t address = reinterpret_cast<uintptr_t>(addr);
    const uint64_t pages = whole_pages(length);
    {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::begin_unmap_mmap(guard, address, pages);
    }
    const int result = real_libc::munmap(addr, length);
    const KeptErrno kept;
    const NoTracking guard = prevent_tracking();
    recording::end_unmap_mmap(guard, address, pages, result == 0);
    free_deferred_blocks();
    return result;
}

// A mapping that moves or changes its size. Its old range is set aside before the call (once
// the kernel has moved it, another thread could map the old range and report that first), and
// the report after the call says where it went; the tracker keeps what it held there (counted,
// reserved, or nothing) for the new range. A fixed new address replaces what was mapped there,
// which leaves the count first.
QUORVEX_INTERPOSED void* mremap(void* old_address, size_t old_size, size_t new_size, int flags,
                                ...) noexcept {
    void* new_address = nullptr;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        new_address = va_arg(arguments, void*);
        va_end(arguments);
    }
    const uint64_t old_pages = whole_pages(old_size);
    const uint64_t new_pages = whole_pages(new_size);
    const bool tracked = should_track();
    if (tracked) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        if ((flags & MREMAP_FIXED) != 0) {
            recording::remove_mmap(guard, reinterpret_cast<uintptr_t>(new_address), new_pages);
        }
        recording::begin_remap_mmap(guard, reinterpret_cast<uintptr_t>(old_address), old_pages);
    }
    void* result = real_libc::mremap(old_address, old_size, new_size, flags, new_address);
    if (tracked) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        const bool moved = result != MAP_FAILED;
        recording::end_remap_mmap(guard, reinterpret_cast<uintptr_t>(old_address), old_pages,
                                  reinterpret_cast<uintptr_t>(moved ? result : old_address),
                                  moved ? new_pages : old_pages,
                                  moved && (flags & MREMAP_DONTUNMAP) != 0);
        free_deferred_blocks();
    }
    return result;
}

// A changed protection: a part of a reserved mapping made accessible counts from then on, a
// counted part made PROT_NONE stops counting. Reported after the call, and only when it
// succeeded: the range stays the process's throughout.
QUORVEX_INTERPOSED int mprotect(void* addr, size_t length, int prot) noexcept {
    const int result = real_libc::mprotect(addr, length, prot);
    if (result == 0 && should_track()) [[unlikely]] {
        const KeptErrno kept;
        const NoTracking guard = prevent_tracking();
        recording::protect_mmap(guard, reinterpret_cast<uintptr_t>(addr), whole_pages(length),
                                prot != PROT_NONE);
        free_deferred_blocks();
    }
    return result;
}

QUORVEX_INTERPOSED int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                      void* (*start_routine)(void*), void* arg) noexcept {
    namespace threads = quorvex::threads;
    // The shim's preparation may change errno; the real function is called with the caller's.
    const int caller_errno = errno;
    try {
        // Nothing to attribute when nothing will be profiled.
        if (quorvex::tracker::PROFILING_BROKEN.is_broken() ||
            allocator::process_allocator() == allocator::ProcessAllocator::Other) {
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
