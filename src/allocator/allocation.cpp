#include "allocator/allocation.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "allocator/process_allocator.h"
#include "allocator/thread_state.h"
#include "util/panic.h"

namespace quorvex::allocator {

bool HeapBlock::validate(uint64_t size, bool expect_sampled, bool write_test) const noexcept {
    if (pointer_ == nullptr) return true;
    if (usable_size() < size) return false;
    if (expect_sampled && !is_probably_sampled()) return false;
    if (write_test && size > 0) {
        // Volatile, so that the compiler neither drops the writes nor answers the reads itself.
        volatile unsigned char* bytes = static_cast<volatile unsigned char*>(pointer_);
        bytes[0] = 0x37;
        if (bytes[0] != 0x37) return false;
        if (size > 1) {
            bytes[size - 1] = 0x58;
            if (bytes[size - 1] != 0x58) return false;
            bytes[size - 1] = 0;
        }
        bytes[0] = 0;
    }
    return true;
}

bool HeapBlock::is_zeroed(uint64_t size) const noexcept {
    if (pointer_ == nullptr) return true;
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(pointer_);
    const uint64_t step = size < 1024 ? 1 : 64;
    for (uint64_t offset = 0; offset < size; offset += step) {
        if (bytes[offset] != 0) return false;
    }
    return true;
}

#ifdef QUORVEX_ASSERTIONS
void detail::post_condition_violated(const char* wrapper, const char* condition) {
    // The message is built on an allocating thread; none of it may be recorded.
    allocator::NoTracking no_tracking = allocator::prevent_tracking();
    panicf("Post-condition of {} violated: {}", wrapper, condition);
}
#endif

Result<void> startup_environment_check() {
    if (process_allocator() == ProcessAllocator::Glibc) return {};
    const char* file = other_allocator_file();
    return make_error("You do not appear to be using glibc's malloc(): malloc comes from {}",
                      file != nullptr && *file != '\0' ? file : "the program itself");
}

}  // namespace quorvex::allocator

namespace quorvex::allocator::real_libc {

namespace {

using MmapFunction = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFunction = int (*)(void*, size_t);
using MremapFunction = void* (*)(void*, size_t, size_t, int, ...);
using MprotectFunction = int (*)(void*, size_t, int);

// The kernel's calls, for the time the next definitions are being looked up (and for good if
// there are none). `syscall` reports failure as -1 with errno set, which for mmap is MAP_FAILED.
void* raw_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
int raw_munmap(void* addr, size_t length) noexcept {
    return static_cast<int>(::syscall(SYS_munmap, addr, length));
}
void* raw_mremap(void* old_address, size_t old_size, size_t new_size, int flags, ...) noexcept {
    va_list arguments;
    va_start(arguments, flags);
    void* new_address = va_arg(arguments, void*);
    va_end(arguments);
    return reinterpret_cast<void*>(
        ::syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address));
}
int raw_mprotect(void* addr, size_t length, int prot) noexcept {
    return static_cast<int>(::syscall(SYS_mprotect, addr, length, prot));
}

// One function pointer, set once for the process to what the dynamic linker finds next after
// this library. Constant-initialised and trivially destructible: usable from the first mapping
// of the process to its last instruction, and never reset (a forked child keeps it).
template <class F>
class NextFunction {
  public:
    constexpr NextFunction(const char* name, F fallback) noexcept
        : name_(name), fallback_(fallback) {}

    // The resolved function; the kernel's call while the first resolution is still in progress
    // (on this thread, dlsym came back into mmap or munmap; on another, it has not finished).
    // Nobody waits: a child forked in the middle of a resolution would otherwise wait forever.
    F get() noexcept {
        F function = function_.load(std::memory_order_acquire);
        if (function != nullptr) [[likely]]
            return function;
        return resolve();
    }

  private:
    [[gnu::noinline, gnu::cold]] F resolve() noexcept {
        bool expected = false;
        if (!resolving_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            F function = function_.load(std::memory_order_acquire);
            return function != nullptr ? function : fallback_;
        }
        void* symbol = ::dlsym(RTLD_NEXT, name_);
        F function = symbol == nullptr ? fallback_ : reinterpret_cast<F>(symbol);
        function_.store(function, std::memory_order_release);
        return function;
    }

    const char* name_;
    F fallback_;
    std::atomic<F> function_{nullptr};
    std::atomic<bool> resolving_{false};
};

using UsableSizeFunction = size_t (*)(void*);

// glibc's answer for a block in use, from its chunk's size word, for the time the function is
// being looked up: the chunk size less the size word (less the whole header when the chunk was
// mapped on its own).
size_t chunk_usable_size(void* ptr) noexcept {
    if (ptr == nullptr) return 0;
    uint64_t word;
    __builtin_memcpy(&word, static_cast<const unsigned char*>(ptr) - sizeof word, sizeof word);
    return (word & ~uint64_t{7}) - ((word & 2) != 0 ? 16 : 8);
}

constinit NextFunction<MmapFunction> MMAP_FUNC{"mmap", raw_mmap};
constinit NextFunction<MunmapFunction> MUNMAP_FUNC{"munmap", raw_munmap};
constinit NextFunction<MremapFunction> MREMAP_FUNC{"mremap", raw_mremap};
constinit NextFunction<MprotectFunction> MPROTECT_FUNC{"mprotect", raw_mprotect};
constinit NextFunction<UsableSizeFunction> USABLE_SIZE_FUNC{"malloc_usable_size",
                                                            chunk_usable_size};

}  // namespace

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return MMAP_FUNC.get()(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept { return MUNMAP_FUNC.get()(addr, length); }

void* mremap(void* old_address, size_t old_size, size_t new_size, int flags,
             void* new_address) noexcept {
    return MREMAP_FUNC.get()(old_address, old_size, new_size, flags, new_address);
}

int mprotect(void* addr, size_t length, int prot) noexcept {
    return MPROTECT_FUNC.get()(addr, length, prot);
}

size_t malloc_usable_size(void* ptr) noexcept { return USABLE_SIZE_FUNC.get()(ptr); }

}  // namespace quorvex::allocator::real_libc
