#pragma once

// The heap of the profiler's own threads.
//
// glibc gives a thread its own malloc arena the first time the thread calls into its allocator
// (its first malloc, and equally its first free of a block that came from a heap): 64 MiB of
// address space reserved per thread. The profiler's threads each hold a few kilobytes, and with
// their arenas an idle profiled process reserved some 200 MB more than the program alone, enough
// to make a program that runs under a `ulimit -v` fail profiled. glibc offers no per-thread way
// to choose an arena (M_ARENA_MAX and its tunable change the program's own allocator), so the
// interposed allocation functions serve the profiler's own threads from this heap instead.
//
// The heap is one region of address space, reserved on first use and never grown, so that
// whether a block is ours is one subtraction and compare. Blocks are powers of two from 32 bytes
// to 1 MiB, a 16-byte header included; those up to 64 KiB are cut from 64 KiB slabs, larger ones
// taken whole. Freed blocks go on a list per size and are reused for that size only. A request
// the heap cannot serve (larger than its largest block, an alignment above 64 KiB, the region
// full) is left to glibc: that thread then gets its arena after all. The same heap serves the
// few blocks allocated while the process's allocator is being looked up
// (allocator/process_allocator.h), which every heap function recognises whichever it turns out to
// be.
//
// The header makes a block recognisable by the interposed `free` without a lookup: the word
// just below the block, which glibc uses for the chunk's size, holds a value larger than any
// chunk size that `free` lets through without a look (see FreeLimits).
//
// One lock, taken only on the heap's own paths (an own thread's allocation, any thread's free
// of one of its blocks). Before a fork the forking thread takes it and the child gets it back
// unlocked, so a child inherits the region with consistent lists.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvex::allocator {

// What the calling thread is to the interposed allocation functions.
enum class ThreadKind : uint8_t {
    // Not known yet: every thread starts so, and is settled by its first call into a heap
    // function that leaves the common path (allocator/process_allocator.h), as one of the two
    // kinds of the program's threads below.
    Unsettled = 0,
    // A thread of the program: glibc's allocator (and the tracking of its thread state).
    Program = 1,
    // A thread the profiler started: this heap; it has never called glibc's allocator, so a
    // free of a glibc block it makes is deferred (`defer_free`) rather than done.
    Own = 2,
    // The same, after the heap could not serve it once: it has its arena, and frees glibc
    // blocks itself.
    OwnWithArena = 3,
    // A thread of a program whose allocator is not glibc's: every heap function goes to that
    // allocator.
    OtherAllocator = 4,
};

// The calling thread's kind, set by the thread-start shim for the profiler's threads and settled
// for the others. Constant-initialised, trivially destructible, in the initial-exec TLS block:
// readable inside the allocator.
extern constinit thread_local ThreadKind THREAD_KIND [[gnu::tls_model("initial-exec")]];

// What the interposed `free` and `realloc` decide about a block without a call: it goes
// straight to glibc when its address is above `reads_above` and the word below it (its chunk's
// size word) is at most `fast_max`; every other block but null takes the slow way, where blocks
// of this heap, blocks that may be tracked, an own thread's frees and the threads whose kind is
// not settled or whose allocator is another are told apart.
struct FreeLimits {
    // 0 once the thread is known to use glibc's allocator, whose blocks all have a size word;
    // the largest address until then, and with another allocator, whose blocks may start a
    // mapping that has nothing readable below it.
    uintptr_t reads_above;
    // SAMPLED_MINIMUM_SIZE | 7 on the program's threads and own threads with an arena; 0
    // (everything the slow way) on an own thread without one.
    uint64_t fast_max;
};
// One thread-local value, so that `free` finds both limits through one address.
extern constinit thread_local FreeLimits FREE_LIMITS [[gnu::tls_model("initial-exec")]];

inline constexpr uint64_t FREE_FAST_MAX_DEFAULT = 16384 | 7;

// Marks the calling thread as one of the profiler's (the thread-start shim, first thing). The
// profiler's threads run only in a process on glibc's allocator.
void mark_own_thread() noexcept;
// An own thread that glibc has served (its arena exists now).
void mark_thread_has_arena() noexcept;
inline bool is_own_thread() noexcept {
    return THREAD_KIND == ThreadKind::Own || THREAD_KIND == ThreadKind::OwnWithArena;
}

class OwnHeap {
  public:
    // The smallest and largest block, header included.
    static constexpr size_t MIN_BLOCK = 32;
    static constexpr size_t MAX_BLOCK = size_t{1} << 20;
    static constexpr size_t SLAB = size_t{64} << 10;
    static constexpr size_t HEADER = 16;
    // Freed blocks at least this large give their pages back to the system (but the first).
    static constexpr size_t RELEASE_PAGES_FROM = size_t{256} << 10;

    // A heap over a region of `region_bytes` (a multiple of SLAB), reserved on first use.
    explicit constexpr OwnHeap(size_t region_bytes) noexcept : region_bytes_(region_bytes) {}
    OwnHeap(const OwnHeap&) = delete;
    OwnHeap& operator=(const OwnHeap&) = delete;
    // The region stays mapped: blocks may outlive the heap object (the process-wide heap is
    // never destroyed; a test's heap is dropped with its blocks unused).
    ~OwnHeap() = default;

    // A block of at least `size` usable bytes aligned to `alignment` (rounded up to a power of
    // two, at least 16), or null when this heap cannot serve it (an alignment above SLAB among
    // them, however large). `zeroed`: the block's first
    // `size` bytes are zero. Sets no errno.
    void* allocate(size_t size, size_t alignment, bool zeroed) noexcept;

    // Whether `pointer` lies in this heap's region (then it is one of its blocks, or nothing
    // valid at all).
    bool contains(const void* pointer) const noexcept {
        return reinterpret_cast<uintptr_t>(pointer) - base_.load(std::memory_order_relaxed) <
               region_bytes_;
    }

    // Gives back a block of this heap (`contains` is true). Aborts on a header that is not one
    // of a live block (a double free, a pointer into a block). Keeps errno.
    void release(void* block) noexcept;

    // The usable bytes of a block of this heap.
    size_t usable_size(const void* block) const noexcept;

    // Takes the lock before a fork; the parent releases it, the child starts again with it free.
    void lock_for_fork() noexcept;
    void unlock_in_parent() noexcept;
    void reset_in_child() noexcept;

  private:
    static constexpr unsigned CLASSES = 16;       // 32 B << 0 ... 32 B << 15 = 1 MiB
    static constexpr unsigned SLAB_CLASSES = 12;  // the classes up to SLAB
    static constexpr uint64_t LIVE_MARK = 0xa110'c0de'0000'0000;
    static constexpr uint64_t FREED_MARK = 0xf4ee'd0ff'0000'0000;
    // A free block's first word, linking the free blocks of its class.
    struct FreeBlock {
        FreeBlock* next;
    };

    static size_t block_bytes(unsigned size_class) noexcept { return MIN_BLOCK << size_class; }

    // A block of the class, or null when the region has no room for it; under the lock. `fresh`
    // tells whether it was never handed out before (still zero).
    char* take(unsigned size_class, bool& fresh) noexcept;
    // Reserves the region; under the lock. False when the system refuses.
    bool reserve() noexcept;

    // Never a user address until the region is reserved: base + region covers the top of the
    // address space, which belongs to the kernel.
    std::atomic<uintptr_t> base_{uintptr_t{0} - (uintptr_t{1} << 40)};
    const size_t region_bytes_;
    bool reserved_ = false;
    bool reserve_failed_ = false;
    size_t used_ = 0;  // bytes of the region given to slabs and large blocks, from its start
    FreeBlock* free_[CLASSES] = {};
    // The unused rest of each small class's current slab.
    char* slab_next_[SLAB_CLASSES] = {};
    char* slab_end_[SLAB_CLASSES] = {};
    pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// The region of the process-wide heap.
inline constexpr size_t REGION_BYTES = size_t{32} << 20;

// The heap of the profiler's threads in this process (a forked child inherits it).
// Constant-initialised and trivially destructible: usable from the first allocation of an own
// thread to the last instruction of the process.
extern constinit OwnHeap PROCESS_HEAP;
inline OwnHeap& heap() noexcept { return PROCESS_HEAP; }

// A glibc heap block that an own thread without an arena frees: freeing it there would create
// the arena. While profiling runs in this process, the threads of the program report now and
// then, and on those reporting paths they empty a list of such blocks into glibc
// (`free_deferred`): the block goes on that list. Once nothing will report any more
// (`stop_deferring`), the own thread frees the list and the block itself, and gets its arena.
// Lock-free; the list is threaded through the blocks.
void defer_free(void* block) noexcept;

// The most blocks one call of `free_deferred` gives back: a program's allocation that reports
// never pays for a long list at once (the rest waits for the next report).
inline constexpr size_t DRAIN_BATCH = 256;

// Frees at most DRAIN_BATCH deferred blocks, on a thread that may call glibc's allocator; none
// when another thread is freeing them at the moment. One atomic load when there are none. Keeps
// errno. Returns how many it freed.
size_t free_deferred() noexcept;

// Nothing will drain the list any more in this process: profiling is broken, or a forked child's
// channel has ended, so no thread of the program reports again. Frees every deferred block now,
// on the calling thread (an own thread gets its arena then), and from now on an own thread frees
// the glibc blocks it lets go of itself. One way; a forked child keeps the parent's choice. Keeps
// errno. Returns how many blocks it freed.
size_t stop_deferring() noexcept;
}  // namespace quorvex::allocator
