#include "allocator/process_allocator.h"

#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "allocator/allocation.h"

namespace quorvex::allocator {

constinit NextHeapFunctions NEXT_HEAP;

namespace {

// Constant-initialised and trivially destructible: usable from the first allocation of the
// process, before any constructor, to its last instruction. Inherited by a forked child.
constinit std::atomic<ProcessAllocator> ALLOCATOR{ProcessAllocator::Unknown};
constinit const char* OTHER_ALLOCATOR_FILE = nullptr;

// The loaded objects that hold some addresses: for each, the object's program headers (which
// tell it from every other object) and its file ("" for the program itself). One walk over the
// loaded objects, which neither allocates nor searches symbol tables as dladdr does.
struct DefiningObject {
    const void* identity = nullptr;
    const char* file = nullptr;
};
template <size_t N>
void find_defining_objects(const void* const (&addresses)[N], DefiningObject (&objects)[N]) {
    struct Search {
        const void* const* addresses;
        DefiningObject* objects;
    } search{addresses, objects};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                for (size_t a = 0; a < N; ++a) {
                    if (reinterpret_cast<uintptr_t>(search->addresses[a]) - start <
                        segment.p_memsz) {
                        search->objects[a] = {info->dlpi_phdr, info->dlpi_name};
                    }
                }
            }
            return 0;
        },
        &search);
}

[[gnu::noinline, gnu::cold]] ProcessAllocator look_up() noexcept {
    ProcessAllocator expected = ProcessAllocator::Unknown;
    if (!ALLOCATOR.compare_exchange_strong(expected, ProcessAllocator::LookingUp,
                                           std::memory_order_acq_rel)) {
        return expected;
    }
    const int saved_errno = errno;
    // The process's malloc, and the one after this library. glibc's is profiled when the process
    // has this library's malloc (or glibc's own, in a program that does not interpose it: the
    // unit tests) and the next one is the C library's, the very function that the interposed
    // ones forward to. An allocator that also defines glibc's internal names (as some do, to
    // catch every caller) is told by the object that defines its malloc.
    void* const next_malloc = ::dlsym(RTLD_NEXT, "malloc");
    const void* const addresses[] = {::dlsym(RTLD_DEFAULT, "malloc"), next_malloc,
                                     reinterpret_cast<const void*>(&look_up),
                                     reinterpret_cast<const void*>(&::gnu_get_libc_version)};
    DefiningObject objects[std::size(addresses)];
    find_defining_objects(addresses, objects);
    const auto& [process, next, own, c_library] = objects;
    const bool glibc = next_malloc == reinterpret_cast<void*>(&::__libc_malloc) &&
                       next.identity == c_library.identity &&
                       (process.identity == own.identity || process.identity == c_library.identity);
    ProcessAllocator answer = ProcessAllocator::Glibc;
    if (!glibc) {
        // Named after the allocator in front of this library if there is one, else the one
        // behind it.
        const bool in_front =
            process.identity != own.identity && process.identity != c_library.identity;
        OTHER_ALLOCATOR_FILE = in_front ? process.file : next.file;
#define QUORVEX_RESOLVE(name, result, parameters) \
    NEXT_HEAP.name = reinterpret_cast<decltype(NEXT_HEAP.name)>(::dlsym(RTLD_NEXT, #name));
        QUORVEX_HEAP_FUNCTIONS(QUORVEX_RESOLVE)
#undef QUORVEX_RESOLVE
        answer = ProcessAllocator::Other;
    }
    ALLOCATOR.store(answer, std::memory_order_release);
    errno = saved_errno;
    return answer;
}

}  // namespace

ProcessAllocator process_allocator() noexcept {
    const ProcessAllocator answer = ALLOCATOR.load(std::memory_order_acquire);
    if (answer != ProcessAllocator::Unknown) [[likely]]
        return answer;
    return look_up();
}

const char* other_allocator_file() noexcept {
    return process_allocator() == ProcessAllocator::Other ? OTHER_ALLOCATOR_FILE : nullptr;
}

void settle_thread() noexcept {
    switch (process_allocator()) {
        case ProcessAllocator::Glibc:
            THREAD_KIND = ThreadKind::Program;
            // glibc's blocks all have a size word below them.
            FREE_LIMITS.reads_above = 0;
            break;
        case ProcessAllocator::Other:
            THREAD_KIND = ThreadKind::OtherAllocator;
            break;
        case ProcessAllocator::Unknown:
        case ProcessAllocator::LookingUp:
            break;
    }
}

void restart_interrupted_lookup_in_child() noexcept {
    // Written only when so: every page the child writes is copied for it.
    if (ALLOCATOR.load(std::memory_order_relaxed) == ProcessAllocator::LookingUp) {
        ALLOCATOR.store(ProcessAllocator::Unknown, std::memory_order_relaxed);
    }
}

}  // namespace quorvex::allocator
