#include "allocator/own_heap.h"

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "allocator/allocation.h"
#include "allocator/process_allocator.h"
#include "util/fork_handlers.h"

namespace quorvex::allocator {

constinit thread_local ThreadKind THREAD_KIND [[gnu::tls_model("initial-exec")]] =
    ThreadKind::Unsettled;
constinit thread_local FreeLimits FREE_LIMITS [[gnu::tls_model("initial-exec")]] = {
    .reads_above = UINTPTR_MAX, .fast_max = FREE_FAST_MAX_DEFAULT};

constinit OwnHeap PROCESS_HEAP{REGION_BYTES};

static_assert(FREE_FAST_MAX_DEFAULT == (allocator::SAMPLED_MINIMUM_SIZE | 7));
static_assert(ThreadKind{} == ThreadKind::Unsettled, "a thread starts unsettled");

void mark_own_thread() noexcept {
    THREAD_KIND = ThreadKind::Own;
    FREE_LIMITS = {.reads_above = 0, .fast_max = 0};
}

void mark_thread_has_arena() noexcept {
    if (THREAD_KIND != ThreadKind::Own) return;
    THREAD_KIND = ThreadKind::OwnWithArena;
    FREE_LIMITS.fast_max = FREE_FAST_MAX_DEFAULT;
}

namespace {

// The header's two words, just below the block handed out.
struct Header {
    uint64_t start_and_class;  // the block's offset in the region | its size class
    uint64_t mark;             // LIVE_MARK or FREED_MARK: where glibc keeps a chunk's size
};
static_assert(sizeof(Header) == OwnHeap::HEADER);

Header* header_of(const void* block) noexcept {
    return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(block) - sizeof(Header));
}

[[noreturn]] void corrupted(const char* what) noexcept {
    // What glibc does on a free it cannot make sense of: say so and stop.
    const char prefix[] = "quorvex: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

class Locked {
  public:
    explicit Locked(pthread_mutex_t& mutex) noexcept : mutex_(mutex) {
        ::pthread_mutex_lock(&mutex_);
    }
    ~Locked() { ::pthread_mutex_unlock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

}  // namespace

bool OwnHeap::reserve() noexcept {
    if (reserve_failed_) return false;  // asked once
    // Address space only: pages are committed as blocks are first written. Straight from the
    // kernel, not through the interposed mmap (this is no mapping of the program) nor the next
    // one: the heap serves allocations made while the next functions are being looked up, and
    // that look-up must not start again inside it.
    // A refusal (ENOMEM under an address-space limit) is no error of the caller's allocation,
    // which glibc may still serve: errno stays as it was.
    const int saved_errno = errno;
    void* region =
        reinterpret_cast<void*>(::syscall(SYS_mmap, nullptr, region_bytes_, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    errno = saved_errno;
    if (region == MAP_FAILED) {
        reserve_failed_ = true;
        return false;
    }
    // Slabs and large blocks are aligned to SLAB within the region; the mapping is aligned to a
    // page only, so the region starts at the first SLAB boundary and gives up the rest.
    const uintptr_t start = reinterpret_cast<uintptr_t>(region);
    used_ = ((start + SLAB - 1) & ~(SLAB - 1)) - start;
    base_.store(start, std::memory_order_relaxed);
    reserved_ = true;
    return true;
}

char* OwnHeap::take(unsigned size_class, bool& fresh) noexcept {
    if (FreeBlock* block = free_[size_class]) {
        free_[size_class] = block->next;
        fresh = false;
        return reinterpret_cast<char*>(block);
    }
    if (!reserved_ && !reserve()) return nullptr;
    fresh = true;
    const size_t bytes = block_bytes(size_class);
    char* const base = reinterpret_cast<char*>(base_.load(std::memory_order_relaxed));
    if (size_class < SLAB_CLASSES) {
        if (slab_next_[size_class] == slab_end_[size_class]) {
            if (region_bytes_ - used_ < SLAB) return nullptr;
            slab_next_[size_class] = base + used_;
            slab_end_[size_class] = base + used_ + SLAB;
            used_ += SLAB;
        }
        char* block = slab_next_[size_class];
        slab_next_[size_class] += bytes;
        return block;
    }
    if (region_bytes_ - used_ < bytes) return nullptr;
    char* block = base + used_;
    used_ += bytes;
    return block;
}

void* OwnHeap::allocate(size_t size, size_t alignment, bool zeroed) noexcept {
    // Refused before it is rounded: rounding an alignment above 2^63 up to a power of two has no
    // answer in a size_t.
    if (alignment > SLAB) return nullptr;
    alignment = alignment <= HEADER ? HEADER : std::bit_ceil(alignment);
    // A block of at least `alignment` bytes starts on a multiple of it (small blocks are
    // aligned to their size within their slab, large ones to SLAB), so the block handed out
    // starts `alignment` bytes in (16 for the header alone) and stays aligned.
    const size_t offset = alignment;
    if (size > MAX_BLOCK - offset) return nullptr;
    // At least one byte past the offset, also for a size of 0: a block that starts where its
    // slot ends would be taken for a pointer past it when it is freed.
    const size_t needed = std::max(std::max<size_t>(size, 1) + offset, MIN_BLOCK);
    const auto size_class =
        static_cast<unsigned>(std::bit_width(needed - 1) - std::bit_width(MIN_BLOCK - 1));

    bool fresh = false;
    char* start;
    {
        Locked locked(mutex_);
        start = take(size_class, fresh);
    }
    if (start == nullptr) return nullptr;

    char* block = start + offset;
    const uintptr_t base = base_.load(std::memory_order_relaxed);
    *header_of(block) = Header{(reinterpret_cast<uintptr_t>(start) - base) | size_class, LIVE_MARK};
    // A block never handed out is still as the kernel mapped it (zero); a reused one may hold
    // anything.
    if (zeroed && !fresh) std::memset(block, 0, size);
    return block;
}

size_t OwnHeap::usable_size(const void* block) const noexcept {
    const Header header = *header_of(block);
    const uintptr_t base = base_.load(std::memory_order_relaxed);
    const unsigned size_class = header.start_and_class & (MIN_BLOCK - 1);
    const uintptr_t start = base + (header.start_and_class & ~uint64_t{MIN_BLOCK - 1});
    return start + block_bytes(size_class) - reinterpret_cast<uintptr_t>(block);
}

void OwnHeap::release(void* block) noexcept {
    Header* header = header_of(block);
    if (header->mark != LIVE_MARK) {
        corrupted(header->mark == FREED_MARK ? "free(): double free of a block of the profiler"
                                             : "free(): invalid pointer into the profiler's heap");
    }
    const unsigned size_class = header->start_and_class & (MIN_BLOCK - 1);
    const uintptr_t offset = header->start_and_class & ~uint64_t{MIN_BLOCK - 1};
    const size_t bytes = size_class < CLASSES ? block_bytes(size_class) : 0;
    const uintptr_t base = base_.load(std::memory_order_relaxed);
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    if (bytes == 0 || offset >= region_bytes_ || address - (base + offset) >= bytes) {
        corrupted("free(): invalid pointer into the profiler's heap");
    }
    header->mark = FREED_MARK;
    char* start = reinterpret_cast<char*>(base + offset);
    if (bytes >= RELEASE_PAGES_FROM) {
        // Its pages go back to the system (a large block of a report is freed once the report is
        // written); the block itself stays this heap's. Before the block is on the list: from
        // there another thread may take it. The pages up to the block's start stay: they hold
        // the free list's link and the header, whose freed mark tells a second free of the block
        // for what it is.
        const size_t kept = whole_pages(address - reinterpret_cast<uintptr_t>(start));
        const int saved_errno = errno;
        (void)::madvise(start + kept, bytes - kept, MADV_DONTNEED);
        errno = saved_errno;
    }
    Locked locked(mutex_);
    auto* link = reinterpret_cast<FreeBlock*>(start);
    link->next = free_[size_class];
    free_[size_class] = link;
}

void OwnHeap::lock_for_fork() noexcept { ::pthread_mutex_lock(&mutex_); }

void OwnHeap::unlock_in_parent() noexcept { ::pthread_mutex_unlock(&mutex_); }

void OwnHeap::reset_in_child() noexcept {
    // The child's thread has a new id, which the recursive lock does not know as its owner:
    // unlocking would fail. It is the only thread; the lists are as the fork found them, whole.
    mutex_ = pthread_mutex_t PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

namespace {

// The glibc blocks that own threads could not free, threaded through their first word.
struct DeferredBlock {
    DeferredBlock* next;
};
constinit std::atomic<DeferredBlock*> DEFERRED{nullptr};
// Held by the one thread that takes blocks off the list: with a single taker, the head it reads
// cannot be taken, freed, handed out and pushed again by anyone else before its compare-exchange,
// so the link it read is still the head's (no ABA). Pushes need no such care.
constinit std::atomic<bool> DRAINING{false};
// Whether the threads of the program will drain the list (see stop_deferring).
constinit std::atomic<bool> DEFERRING{true};

// Frees every deferred block on the calling thread.
size_t free_all_deferred() noexcept {
    if (DEFERRED.load(std::memory_order_seq_cst) == nullptr) return 0;
    const int saved_errno = errno;
    while (DRAINING.exchange(true, std::memory_order_acquire)) ::sched_yield();
    DeferredBlock* entry = DEFERRED.exchange(nullptr, std::memory_order_seq_cst);
    // The entries taken are this thread's alone now: the next taker only sees later pushes.
    DRAINING.store(false, std::memory_order_release);
    size_t freed = 0;
    // glibc gives an own thread its arena at its first free of a heap block.
    if (entry != nullptr) mark_thread_has_arena();
    while (entry != nullptr) {
        DeferredBlock* next = entry->next;
        ::__libc_free(entry);
        entry = next;
        ++freed;
    }
    errno = saved_errno;
    return freed;
}

void prepare_fork() { PROCESS_HEAP.lock_for_fork(); }
void after_fork_in_parent() { PROCESS_HEAP.unlock_in_parent(); }
void after_fork_in_child() {
    PROCESS_HEAP.reset_in_child();
    restart_interrupted_lookup_in_child();
    // A thread of the parent that was taking blocks off the list does not exist here; the list
    // itself is whole (the blocks it had taken are lost to the child). Written only when set:
    // every page the child writes is copied for it.
    if (DRAINING.load(std::memory_order_relaxed)) DRAINING.store(false, std::memory_order_relaxed);
}

// At load, before any thread of ours exists. The fork handlers run this stage's prepare handler
// last, so this lock is the last one the forking thread takes, and its child handler first, so
// the heap is free again before anything else of ours runs in the child (util/fork_handlers.h).
[[gnu::constructor]] void register_fork_handlers() {
    set_fork_handlers(
        ForkStage::OwnHeap,
        {.prepare = prepare_fork, .parent = after_fork_in_parent, .child = after_fork_in_child});
}

}  // namespace

void defer_free(void* block) noexcept {
    auto* entry = static_cast<DeferredBlock*>(block);
    DeferredBlock* head = DEFERRED.load(std::memory_order_relaxed);
    do {
        entry->next = head;
    } while (!DEFERRED.compare_exchange_weak(head, entry, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
    // Read after the push, as `stop_deferring` drains after clearing the flag (both sequentially
    // consistent): either this thread sees the flag cleared and frees the list itself, or the
    // drain there sees this block.
    if (!DEFERRING.load(std::memory_order_seq_cst)) [[unlikely]]
        (void)free_all_deferred();
}

size_t free_deferred() noexcept {
    if (DEFERRED.load(std::memory_order_relaxed) == nullptr) [[likely]]
        return 0;
    // Another thread is at it: this one's report does not wait for it.
    if (DRAINING.exchange(true, std::memory_order_acquire)) return 0;
    const int saved_errno = errno;
    size_t freed = 0;
    DeferredBlock* head = DEFERRED.load(std::memory_order_acquire);
    while (head != nullptr && freed < DRAIN_BATCH) {
        // On failure `head` is the new head (a later push): try again with it.
        if (!DEFERRED.compare_exchange_weak(head, head->next, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
            continue;
        }
        ::__libc_free(head);
        ++freed;
        head = DEFERRED.load(std::memory_order_acquire);
    }
    DRAINING.store(false, std::memory_order_release);
    errno = saved_errno;
    return freed;
}

size_t stop_deferring() noexcept {
    DEFERRING.store(false, std::memory_order_seq_cst);
    return free_all_deferred();
}

}  // namespace quorvex::allocator
