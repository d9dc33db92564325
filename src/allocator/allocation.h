#pragma once

// Blocks of glibc's allocator, as the interposed allocation functions hand them out, and the
// C library's functions that the interposed ones forward to.
//
// Every call into the C library here is a plain forward: no allocation, lock or system call of
// our own, nothing that throws in the optimised build. The build with internal assertions checks
// each wrapper's result (its size, that a sampled block is recognisable, alignment, zeroing) and
// panics with "Post-condition of <wrapper> violated: <condition>" when a check fails.
//
// Sampled blocks are made at least SAMPLED_MINIMUM_SIZE bytes long, so that `free` recognises a
// block that may be tracked by its usable size alone, with no lookup.

#include <errno.h>
#include <malloc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "util/error.h"

// glibc's allocator entry points: the real allocator behind the interposed names. (glibc exports
// them but declares them in no public header.) Called through the GOT rather than the PLT: one
// indirect jump less on every allocation of the process.
extern "C" {
[[gnu::noplt]] void* __libc_malloc(size_t size) noexcept;
[[gnu::noplt]] void* __libc_calloc(size_t nmemb, size_t size) noexcept;
[[gnu::noplt]] void* __libc_realloc(void* ptr, size_t size) noexcept;
[[gnu::noplt]] void __libc_free(void* ptr) noexcept;
[[gnu::noplt]] void* __libc_memalign(size_t alignment, size_t size) noexcept;
[[gnu::noplt]] void* __libc_valloc(size_t size) noexcept;
[[gnu::noplt]] void* __libc_pvalloc(size_t size) noexcept;
}

namespace quorvex::allocator {

// The smallest usable size of a sampled block.
inline constexpr uint64_t SAMPLED_MINIMUM_SIZE = 16384;

// The kernel's page on x86-64: it maps, unmaps and protects whole pages, and rounds the lengths
// it is given up to them.
inline constexpr uint64_t KERNEL_PAGE = 4096;

// `length` rounded up to whole pages; the largest whole number of pages for a length that has
// no such rounding (a call the kernel refuses).
constexpr uint64_t whole_pages(uint64_t length) noexcept {
    uint64_t rounded = 0;
    if (__builtin_add_overflow(length, KERNEL_PAGE - 1, &rounded)) rounded = UINT64_MAX;
    return rounded & ~(KERNEL_PAGE - 1);
}

// nmemb × size, saturating at the largest 64-bit value.
constexpr uint64_t saturating_product(uint64_t nmemb, uint64_t size) noexcept {
    uint64_t product = 0;
    if (__builtin_mul_overflow(nmemb, size, &product)) return UINT64_MAX;
    return product;
}

// A block of glibc's allocator, or none (a null pointer).
class HeapBlock {
  public:
    constexpr HeapBlock() noexcept = default;

    static HeapBlock wrap(void* pointer) noexcept { return HeapBlock(pointer); }

    uint64_t get_address() const noexcept { return reinterpret_cast<uintptr_t>(pointer_); }
    void* as_pointer() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // glibc's malloc_usable_size of the block; 0 for none.
    uint64_t usable_size() const noexcept;
    // Whether the block is large enough to be a sampled one.
    bool is_probably_sampled() const noexcept { return usable_size() >= SAMPLED_MINIMUM_SIZE; }

    // A cheaper first test of a block (not none) of glibc's allocator: false only when the block
    // cannot be a sampled one. It reads the chunk's size word just below the block, as
    // malloc_usable_size and free themselves do, without the call: the usable size is the chunk
    // size (the low three bits are flags) less at least one 8-byte header word, so a chunk no
    // larger than SAMPLED_MINIMUM_SIZE has a smaller usable size. Nearly every block freed by a
    // tracking thread is decided here; the others go on to the exact test. Since the flags are
    // the low three bits, (word & ~7) > SAMPLED_MINIMUM_SIZE is word > (SAMPLED_MINIMUM_SIZE | 7):
    // one compare against memory.
    bool may_be_sampled() const noexcept {
        static_assert((SAMPLED_MINIMUM_SIZE & 7) == 0);
        return size_word() > (SAMPLED_MINIMUM_SIZE | 7);
    }

    // The word just below a block (not none): glibc's chunk size with its three flag bits.
    uint64_t size_word() const noexcept {
        uint64_t word;
        __builtin_memcpy(&word, static_cast<const unsigned char*>(pointer_) - sizeof word,
                         sizeof word);
        return word;
    }
    // Whether glibc mapped the block by itself (its flag IS_MMAPPED): freeing it is an munmap,
    // which does not involve the calling thread's arena.
    bool is_mapped_chunk() const noexcept { return (size_word() & 2) != 0; }

    void free() const noexcept {
        if (pointer_ != nullptr) ::__libc_free(pointer_);
    }

    static HeapBlock malloc(uint64_t size) noexcept;
    static HeapBlock calloc(uint64_t nmemb, uint64_t size) noexcept;
    static HeapBlock aligned_alloc(uint64_t alignment, uint64_t size) noexcept;
    static HeapBlock realloc(HeapBlock allocation, uint64_t new_size) noexcept;
    // Aligned to a page; pvalloc's size is also rounded up to whole pages (ENOMEM when it has no
    // such rounding).
    static HeapBlock valloc(uint64_t size) noexcept;
    static HeapBlock pvalloc(uint64_t size) noexcept;

    // The sampled variants: the same, but never shorter than SAMPLED_MINIMUM_SIZE.
    static HeapBlock malloc_sampled(uint64_t size) noexcept;
    // calloc (1, SAMPLED_MINIMUM_SIZE) when the product (saturating) is below the minimum.
    static HeapBlock calloc_sampled(uint64_t nmemb, uint64_t size) noexcept;
    static HeapBlock aligned_alloc_sampled(uint64_t alignment, uint64_t size) noexcept;
    static HeapBlock realloc_sampled(HeapBlock allocation, uint64_t size) noexcept;

    // The post-condition checks. `validate` writes into the block when `write_test` is set (and
    // leaves its first and last requested byte zero); `is_zeroed` reads a sample of its bytes.
    bool validate(uint64_t size, bool expect_sampled, bool write_test) const noexcept;
    bool is_zeroed(uint64_t size) const noexcept;

  private:
    explicit HeapBlock(void* pointer) noexcept : pointer_(pointer) {}

    void* pointer_ = nullptr;
};

// Checks that the process uses glibc's allocator (allocator/process_allocator.h): an error
// "You do not appear to be using glibc's malloc(): malloc comes from <file>" when another
// allocator is preloaded behind this library or in front of it.
Result<void> startup_environment_check();

}  // namespace quorvex::allocator

namespace quorvex::allocator::real_libc {

// The next `mmap`, `munmap`, `mremap` and `mprotect` after this library, found through the dynamic
// linker on first use and kept for the life of the process (across fork too). A call that arrives
// while the first resolution is in progress (dlsym may allocate and map, and so re-enter) goes
// straight to the kernel, as does every call when the dynamic linker finds no next definition.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept;
int munmap(void* addr, size_t length) noexcept;
// The same for mremap (new_address is read only with MREMAP_FIXED) and mprotect.
void* mremap(void* old_address, size_t old_size, size_t new_size, int flags,
             void* new_address) noexcept;
int mprotect(void* addr, size_t length, int prot) noexcept;

// glibc's malloc_usable_size: the interposed one also answers for the profiler's own heap.
size_t malloc_usable_size(void* ptr) noexcept;

// Whether posix_memalign accepts the alignment: a power of two times the size of a pointer.
constexpr bool posix_memalign_accepts(size_t alignment) noexcept {
    return alignment % sizeof(void*) == 0 && alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// posix_memalign as glibc's own answers, around `allocate` (which returns the block or null and
// sets errno as glibc's allocator does): EINVAL for an alignment it does not accept, before
// anything is allocated; ENOMEM when no block comes back; 0 with the block stored through
// memptr otherwise. *memptr is left alone on failure, and errno is what the allocation left.
// The one path of every posix_memalign of the process, whatever the kind of thread.
template <class Allocate>
inline int checked_posix_memalign(void** memptr, size_t alignment, Allocate allocate) noexcept {
    if (!posix_memalign_accepts(alignment)) return EINVAL;
    void* block = allocate();
    if (block == nullptr) return ENOMEM;
    *memptr = block;
    return 0;
}

// glibc's posix_memalign: checked_posix_memalign around __libc_memalign (alignment, size).
int posix_memalign(void** memptr, size_t alignment, size_t size) noexcept;

}  // namespace quorvex::allocator::real_libc

// ---------------------------------------------------------------------------------------------
// The wrappers are inline: they sit on every allocation of the process.

namespace quorvex::allocator {

namespace detail {
#ifdef QUORVEX_ASSERTIONS
// Panics with "Post-condition of <wrapper> violated: <condition>".
[[noreturn]] void post_condition_violated(const char* wrapper, const char* condition);

inline void check_validate(const HeapBlock& a, const char* wrapper, uint64_t size, bool sampled,
                           bool write_test) {
    if (!a.validate(size, sampled, write_test)) [[unlikely]] {
        post_condition_violated(
            wrapper, sampled ? "the block is valid and probably sampled" : "the block is valid");
    }
}
inline void check_zeroed(const HeapBlock& a, const char* wrapper, uint64_t size) {
    if (!a.is_zeroed(size)) [[unlikely]] {
        post_condition_violated(wrapper, "the block is zero-filled");
    }
}
// Checked only for an alignment that is a power of two: glibc rounds any other alignment up to
// the next power of two, so the block is then aligned to that, not to the number asked for.
inline void check_aligned(const HeapBlock& a, const char* wrapper, uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return;
    if (a.get_address() % alignment != 0) [[unlikely]] {
        post_condition_violated(wrapper, "the address is a multiple of the alignment");
    }
}
#endif
}  // namespace detail

inline uint64_t HeapBlock::usable_size() const noexcept {
    return allocator::real_libc::malloc_usable_size(pointer_);
}

inline HeapBlock HeapBlock::malloc(uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_malloc(size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "malloc", size, false, true);
#endif
    return a;
}

inline HeapBlock HeapBlock::calloc(uint64_t nmemb, uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_calloc(nmemb, size));
#ifdef QUORVEX_ASSERTIONS
    const uint64_t total = saturating_product(nmemb, size);
    detail::check_validate(a, "calloc", total, false, true);
    detail::check_zeroed(a, "calloc", total);
#endif
    return a;
}

inline HeapBlock HeapBlock::aligned_alloc(uint64_t alignment, uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_memalign(alignment, size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "aligned_alloc", size, false, true);
    detail::check_aligned(a, "aligned_alloc", alignment);
#endif
    return a;
}

inline HeapBlock HeapBlock::realloc(HeapBlock allocation, uint64_t new_size) noexcept {
    HeapBlock a = wrap(::__libc_realloc(allocation.pointer_, new_size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "realloc", new_size, false, false);
#endif
    return a;
}

inline HeapBlock HeapBlock::valloc(uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_valloc(size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "valloc", size, false, true);
    detail::check_aligned(a, "valloc", KERNEL_PAGE);
#endif
    return a;
}

inline HeapBlock HeapBlock::pvalloc(uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_pvalloc(size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "pvalloc", whole_pages(size), false, true);
    detail::check_aligned(a, "pvalloc", KERNEL_PAGE);
#endif
    return a;
}

inline HeapBlock HeapBlock::malloc_sampled(uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_malloc(size < SAMPLED_MINIMUM_SIZE ? SAMPLED_MINIMUM_SIZE : size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "malloc_sampled", size, true, true);
#endif
    return a;
}

inline HeapBlock HeapBlock::calloc_sampled(uint64_t nmemb, uint64_t size) noexcept {
    const uint64_t total = saturating_product(nmemb, size);
    HeapBlock a = wrap(total < SAMPLED_MINIMUM_SIZE ? ::__libc_calloc(1, SAMPLED_MINIMUM_SIZE)
                                                    : ::__libc_calloc(nmemb, size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "calloc_sampled", total, true, true);
    detail::check_zeroed(a, "calloc_sampled", total);
#endif
    return a;
}

inline HeapBlock HeapBlock::aligned_alloc_sampled(uint64_t alignment, uint64_t size) noexcept {
    HeapBlock a = wrap(
        ::__libc_memalign(alignment, size < SAMPLED_MINIMUM_SIZE ? SAMPLED_MINIMUM_SIZE : size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "aligned_alloc_sampled", size, true, true);
    detail::check_aligned(a, "aligned_alloc_sampled", alignment);
#endif
    return a;
}

inline HeapBlock HeapBlock::realloc_sampled(HeapBlock allocation, uint64_t size) noexcept {
    HeapBlock a = wrap(::__libc_realloc(allocation.pointer_,
                                        size < SAMPLED_MINIMUM_SIZE ? SAMPLED_MINIMUM_SIZE : size));
#ifdef QUORVEX_ASSERTIONS
    detail::check_validate(a, "realloc_sampled", size, true, false);
#endif
    return a;
}

}  // namespace quorvex::allocator

inline int quorvex::allocator::real_libc::posix_memalign(void** memptr, size_t alignment,
                                                         size_t size) noexcept {
    return checked_posix_memalign(memptr, alignment,
                                  [=] { return ::__libc_memalign(alignment, size); });
}
