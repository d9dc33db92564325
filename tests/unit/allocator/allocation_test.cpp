// The allocation wrappers over glibc's allocator, the real C-library functions behind the
// interposed ones, and the start-up check that the allocator is glibc's.

#include "allocator/allocation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "allocator/process_allocator.h"
#include "exports/allocator_contract.h"
#include "exports/interpose_support.h"
#include "support/fresh_process.h"
#include "util/panic.h"

namespace quorvex::testing {
namespace {

using allocator::HeapBlock;
using allocator::SAMPLED_MINIMUM_SIZE;
namespace real_libc = allocator::real_libc;

TEST(HeapBlock, SampledVariantsAreNeverShorterThanTheMinimum) {
    struct Case {
        const char* name;
        HeapBlock block;
        uint64_t requested;
    };
    const Case cases[] = {
        {"malloc_sampled (100)", HeapBlock::malloc_sampled(100), 100},
        {"malloc_sampled (0)", HeapBlock::malloc_sampled(0), 0},
        {"malloc_sampled (1 MiB)", HeapBlock::malloc_sampled(1 << 20), 1 << 20},
        {"calloc_sampled (3, 5)", HeapBlock::calloc_sampled(3, 5), 15},
        {"calloc_sampled (1000, 100)", HeapBlock::calloc_sampled(1000, 100), 100000},
        {"aligned_alloc_sampled (4096, 10)", HeapBlock::aligned_alloc_sampled(4096, 10), 10},
        {"realloc_sampled (none, 1)", HeapBlock::realloc_sampled(HeapBlock(), 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.block);
        EXPECT_GE(c.block.usable_size(), std::max<uint64_t>(c.requested, SAMPLED_MINIMUM_SIZE));
        EXPECT_TRUE(c.block.is_probably_sampled());
        c.block.free();
    }
    // A sampled calloc is zero-filled over its whole minimum length.
    HeapBlock zeroed = HeapBlock::calloc_sampled(3, 5);
    EXPECT_TRUE(zeroed.is_zeroed(SAMPLED_MINIMUM_SIZE));
    zeroed.free();
}

// The header test answers as the usable size does, for every kind of block: heap chunks of every
// size class around the minimum, aligned blocks, and blocks with a mapping of their own.
TEST(HeapBlock, HeaderTestAgreesWithTheUsableSize) {
    std::vector<HeapBlock> blocks;
    for (uint64_t size = 0; size <= 2 * SAMPLED_MINIMUM_SIZE; size += (size < 15000 ? 997 : 1)) {
        if (size > 17000 && size < 2 * SAMPLED_MINIMUM_SIZE - 100)
            size = 2 * SAMPLED_MINIMUM_SIZE - 100;
        blocks.push_back(HeapBlock::malloc(size));
    }
    for (const uint64_t alignment : {64u, 4096u, 65536u}) {
        for (const uint64_t size : {uint64_t{1}, SAMPLED_MINIMUM_SIZE - 8, SAMPLED_MINIMUM_SIZE,
                                    SAMPLED_MINIMUM_SIZE + 1}) {
            blocks.push_back(HeapBlock::aligned_alloc(alignment, size));
        }
    }
    for (const uint64_t size : {uint64_t{1} << 20, uint64_t{1} << 24}) {
        blocks.push_back(HeapBlock::malloc(size));  // above glibc's mapping threshold
        blocks.push_back(HeapBlock::calloc(1, size));
    }
    blocks.push_back(HeapBlock::malloc_sampled(1));
    for (const HeapBlock& block : blocks) {
        ASSERT_TRUE(block);
        SCOPED_TRACE("usable size " + std::to_string(block.usable_size()));
        EXPECT_EQ(block.may_be_sampled(), block.is_probably_sampled());
        block.free();
    }
}

TEST(HeapBlock, SampledReallocKeepsTheContents) {
    HeapBlock small = HeapBlock::malloc(32);
    std::memcpy(small.as_pointer(), "0123456789", 10);
    HeapBlock grown = HeapBlock::realloc_sampled(small, 40);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(grown.is_probably_sampled());
    EXPECT_EQ(std::memcmp(grown.as_pointer(), "0123456789", 10), 0);
    grown.free();
}

TEST(HeapBlock, FailuresAreEmptyAllocations) {
    // The element count times the size overflows 64 bits.
    EXPECT_FALSE(HeapBlock::calloc(SIZE_MAX / 2, 4));
    EXPECT_FALSE(HeapBlock::calloc_sampled(SIZE_MAX / 2, 4));
    EXPECT_FALSE(HeapBlock::malloc(SIZE_MAX - 4096));
    const HeapBlock none;
    EXPECT_EQ(none.get_address(), 0u);
    EXPECT_EQ(none.usable_size(), 0u);
    EXPECT_FALSE(none.is_probably_sampled());
    EXPECT_TRUE(none.validate(100, true, true));
    EXPECT_TRUE(none.is_zeroed(100));
    none.free();  // nothing happens
    EXPECT_EQ(allocator::saturating_product(SIZE_MAX / 2, 4), UINT64_MAX);
    EXPECT_EQ(allocator::saturating_product(3, 5), 15u);
}

TEST(HeapBlock, ValidateAndIsZeroedDetectBadBlocks) {
    HeapBlock block = HeapBlock::wrap(::__libc_malloc(2000));
    ASSERT_TRUE(block);
    std::memset(block.as_pointer(), 0, 2000);
    EXPECT_TRUE(block.validate(2000, false, true));
    EXPECT_FALSE(block.validate(block.usable_size() + 1, false, false));  // too short
    EXPECT_FALSE(block.validate(2000, true, false));  // not recognisable as sampled
    EXPECT_TRUE(block.is_zeroed(2000));
    // The write test leaves the first and last requested bytes zero.
    auto* bytes = static_cast<unsigned char*>(block.as_pointer());
    bytes[0] = 0xAA;
    bytes[1999] = 0xBB;
    EXPECT_TRUE(block.validate(2000, false, true));
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1999], 0);
    // Above 1,024 bytes every 64th byte is read.
    bytes[64 * 5] = 1;
    EXPECT_FALSE(block.is_zeroed(2000));
    bytes[64 * 5] = 0;
    bytes[10] = 1;
    EXPECT_FALSE(block.is_zeroed(500));  // below 1,024 every byte is read
    block.free();
}

// real_libc::posix_memalign, the path of every posix_memalign of the process, answers exactly as
// glibc's own: EINVAL for an alignment that is not a power of two times the size of a pointer,
// ENOMEM when no block comes back, *memptr untouched on failure, errno as glibc leaves it.
TEST(RealLibc, PosixMemalignAnswersAsGlibcs) {
    const auto glibcs = reinterpret_cast<PosixMemalign>(glibc_function("posix_memalign"));
    ASSERT_NE(glibcs, nullptr);
    const std::vector<Answer> expected = glibc_answers(call_posix_memalign, glibcs);
    // glibc refuses these, which the table must hold for the comparison to mean anything.
    const std::vector<Request> requests = contract_requests();
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].alignment == 24 && requests[i].size == 100) {
            EXPECT_EQ(expected[i], (Answer{EINVAL, EDOM, false}));
        }
    }
    EXPECT_EQ(differences(call_posix_memalign, &real_libc::posix_memalign, expected, [] {}), "");
}

TEST(RealLibc, MmapAndMunmapReachTheKernel) {
    void* mapping =
        real_libc::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    static_cast<char*>(mapping)[8191] = 1;
    EXPECT_EQ(real_libc::munmap(mapping, 8192), 0);
    errno = 0;
    EXPECT_EQ(real_libc::mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
              MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
}

#ifdef QUORVEX_ASSERTIONS
// The post-condition's write test: a block handed out has zero first and last bytes, whatever
// the memory held before.
TEST(HeapBlock, BlocksHandedOutStartAndEndWithZero) {
    for (size_t size : {2, 100, 5000, 200000}) {
        SCOPED_TRACE(size);
        void* first = ::malloc(size);
        std::memset(first, 0xFF, size);
        ::free(first);
        for (void* block : {::malloc(size), ::aligned_alloc(64, size)}) {
            const auto* bytes = static_cast<const unsigned char*>(block);
            EXPECT_EQ(bytes[0], 0);
            EXPECT_EQ(bytes[size - 1], 0);
            ::free(block);
        }
    }
}
#endif

TEST(StartupCheck, AcceptsGlibcsAllocator) {
    EXPECT_TRUE(allocator::startup_environment_check().has_value());
    EXPECT_EQ(allocator::process_allocator(), allocator::ProcessAllocator::Glibc);
}

// A second allocator, preloaded behind the interposed functions: each of its heap functions counts
// its calls, then does glibc's work.
constexpr const char* kCountingAllocator = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <errno.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);
extern void* __libc_valloc(size_t);
extern void* __libc_pvalloc(size_t);
int counted_calls;
void* malloc(size_t n) { ++counted_calls; return __libc_malloc(n); }
void* calloc(size_t n, size_t s) { ++counted_calls; return __libc_calloc(n, s); }
void* realloc(void* p, size_t n) { ++counted_calls; return __libc_realloc(p, n); }
void free(void* p) { ++counted_calls; __libc_free(p); }
void* aligned_alloc(size_t a, size_t n) { ++counted_calls; return __libc_memalign(a, n); }
void* memalign(size_t a, size_t n) { ++counted_calls; return __libc_memalign(a, n); }
void* valloc(size_t n) { ++counted_calls; return __libc_valloc(n); }
void* pvalloc(size_t n) { ++counted_calls; return __libc_pvalloc(n); }
int posix_memalign(void** p, size_t a, size_t n) {
    ++counted_calls;
    void* block = __libc_memalign(a, n);
    if (block == NULL) return ENOMEM;
    *p = block;
    return 0;
}
static size_t (*glibcs_usable_size)(void*);
__attribute__((constructor)) static void find_glibcs_usable_size(void) {
    glibcs_usable_size = (size_t (*)(void*))dlsym(RTLD_NEXT, "malloc_usable_size");
}
size_t malloc_usable_size(void* p) { ++counted_calls; return glibcs_usable_size(p); }
)";

// In a process with the counting allocator preloaded: the profiler refuses to start, saying why,
// and every interposed heap function, on a new thread as on the first, is that allocator's (a
// counted call each), so that no block crosses from one allocator to the other.
std::string other_allocator_scenario() {
    std::ostringstream problems;
    const Result<void> checked = allocator::startup_environment_check();
    if (checked) return "the start-up check accepted another allocator\n";
    std::fprintf(stderr, "refused: %s\n", checked.error().chain().c_str());
    const auto* counted = static_cast<const int*>(::dlsym(RTLD_DEFAULT, "counted_calls"));
    if (counted == nullptr) return "the counting allocator is not loaded\n";
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    void* block = nullptr;
    auto* const release = HOOK(free);
    const std::vector<Call> calls = {
        {"malloc", [&] { block = HOOK(malloc)(100); }},
        {"realloc", [&] { block = HOOK(realloc)(block, 1 << 20); }},
        {"malloc_usable_size", [&] { (void)HOOK(malloc_usable_size)(block); }},
        {"free", [&] { release(block); }},
        {"calloc", [&] { release(HOOK(calloc)(3, 5)); }},
        {"aligned_alloc", [&] { release(HOOK(aligned_alloc)(64, 64)); }},
        {"memalign", [&] { release(HOOK(memalign)(64, 100)); }},
        {"valloc", [&] { release(HOOK(valloc)(100)); }},
        {"pvalloc", [&] { release(HOOK(pvalloc)(100)); }},
        {"posix_memalign",
         [&] {
             void* aligned = nullptr;
             if (HOOK(posix_memalign)(&aligned, 64, 100) == 0) release(aligned);
         }},
    };
    for (const bool new_thread : {false, true}) {
        for (const Call& c : calls) {
            const int before = *counted;
            if (new_thread) {
                std::thread(c.call).join();
            } else {
                c.call();
            }
            const int seen = *counted - before;
            // The call itself, and the free of what it allocated.
            const std::string_view name = c.name;
            const int expected = name == "malloc" || name == "realloc" ||
                                         name == "malloc_usable_size" || name == "free"
                                     ? 1
                                     : 2;
            // A new thread's start and end may allocate too.
            if (new_thread ? seen < expected : seen != expected) {
                problems << c.name << (new_thread ? " (on a new thread)" : "") << ": " << seen
                         << " calls of the other allocator, not " << expected << "\n";
            }
        }
    }
    return problems.str();
}

TEST(StartupCheck, AnotherAllocatorIsRefusedAndGetsEveryHeapCall) {
    const auto dir = make_test_directory("allocator");
    const auto library = dir / "libcounting_malloc.so";
    if (!build_shared_library(library, kCountingAllocator)) {
        GTEST_SKIP() << "no C compiler to build the second allocator";
    }
    ::setenv("LD_PRELOAD", library.c_str(), 1);
    expect_no_problems_in_a_fresh_process(
        other_allocator_scenario,
        "refused: You do not appear to be using glibc's malloc\\(\\): malloc comes from "
        ".*libcounting_malloc.so");
    ::unsetenv("LD_PRELOAD");
}

}  // namespace
}  // namespace quorvex::testing
