// The interposed allocation and mapping functions as the process's own: what each one returns,
// and which commands reach the state-thread handle (read from its channel by the harness).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocator/own_heap.h"
#include "exports/allocator_contract.h"
#include "exports/interpose_support.h"
#include "support/fresh_process.h"
#include "tracker/broken_state.h"
#include "tracker/commands.h"
#include "tracker/state_thread.h"

extern "C" void* quorvex_mmap_impl(void*, size_t, int, int, int, off_t) noexcept;

namespace quorvex::testing {
namespace {

using tracker::AddAllocationCommand;
using tracker::AddMmapCommand;
using tracker::RemoveAllocationCommand;
using tracker::RemoveMmapCommand;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t SAMPLED_MINIMUM = 16384;

// Sizes the compiler cannot see, so that it neither warns about nor folds impossible requests.
volatile size_t HUGE_COUNT = SIZE_MAX / 2;
volatile size_t HUGE_SIZE = SIZE_MAX - 4096;

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class HooksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ProfilerHarness::start();
        take_commands();
    }
};

struct SampledCase {
    const char* name;
    uint32_t count_before;
    std::function<void*()> allocate;
    uint64_t expected_weight;
    uint64_t requested_size;
    uint64_t alignment;
    bool zero_filled;
};

TEST_F(HooksTest, SampledAllocationsAreEnlargedAndReportedWithTheWholeCount) {
    const SampledCase cases[] = {
        {"malloc of exactly 1 MiB", 0, [] { return HOOK(malloc)(MiB); }, MiB, MiB, 0, false},
        {"malloc that reaches the count", MiB - 100, [] { return HOOK(malloc)(100); }, MiB, 100, 0,
         false},
        {"large malloc on a count of 5", 5, [] { return HOOK(malloc)(10 * MiB); }, 10 * MiB + 5,
         10 * MiB, 0, false},
        {"calloc (3, 5)", MiB - 15, [] { return HOOK(calloc)(3, 5); }, MiB, 15, 0, true},
        {"aligned_alloc", MiB - 100, [] { return HOOK(aligned_alloc)(256, 100); }, MiB, 100, 256,
         false},
        {"posix_memalign", MiB - 100,
         [] {
             void* p = nullptr;
             return HOOK(posix_memalign)(&p, 4096, 100) == 0 ? p : nullptr;
         },
         MiB, 100, 4096, false},
        {"realloc of null", MiB - 100, [] { return HOOK(realloc)(nullptr, 100); }, MiB, 100, 0,
         false},
        {"memalign", MiB - 100, [] { return HOOK(memalign)(256, 100); }, MiB, 100, 256, false},
        {"valloc", MiB - 100, [] { return HOOK(valloc)(100); }, MiB, 100, 4096, false},
        // Counted in whole pages.
        {"pvalloc", MiB - 4096, [] { return HOOK(pvalloc)(100); }, MiB, 4096, 4096, false},
    };
    for (const SampledCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* block;
        {
            TrackingScope tracking(c.count_before);
            block = c.allocate();
            EXPECT_EQ(current_state(), ThreadState::tracking(0));
        }
        const auto commands = take_commands();
        ASSERT_NE(block, nullptr);
        EXPECT_GE(::malloc_usable_size(block), std::max(c.requested_size, SAMPLED_MINIMUM));
        if (c.alignment != 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        }
        if (c.zero_filled) {
            const auto* bytes = static_cast<const unsigned char*>(block);
            EXPECT_TRUE(std::all_of(bytes, bytes + SAMPLED_MINIMUM, [](auto b) { return b == 0; }));
        }
        const auto added = commands_of<AddAllocationCommand>(commands);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].address, reinterpret_cast<uintptr_t>(block));
        EXPECT_EQ(added[0].size, c.expected_weight);
        EXPECT_EQ(added[0].pid.value, own_pid());
        EXPECT_EQ(memory_command_count(commands), 1u);

        // Freed on a tracking thread, the block is recognised by its size and removed.
        const uintptr_t address = address_of(block);
        {
            TrackingScope tracking(0);
            HOOK(free)(block);
        }
        const auto removed = commands_of<RemoveAllocationCommand>(take_commands());
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].address, address);
    }
}

TEST_F(HooksTest, CallsThatAreNotSampledSendNothing) {
    void* small_block = HOOK(malloc)(64);
    struct QuietCase {
        const char* name;
        uint32_t count_before;
        std::function<void()> call;
        ThreadState state_after;
    };
    const QuietCase cases[] = {
        {"small malloc counts", 0,
         [] {
             HOOK(free)
             (HOOK(malloc)(10));
         },
         ThreadState::tracking(10)},
        {"free of a small block", 0,
         [&] {
             HOOK(free)
             (small_block);
         },
         ThreadState::tracking(0)},
        {"calloc whose size overflows fails and its weight is lost", 0,
         [] { EXPECT_EQ(HOOK(calloc)(HUGE_COUNT, 4), nullptr); }, ThreadState::tracking(0)},
        {"malloc that fails", 0, [] { EXPECT_EQ(HOOK(malloc)(HUGE_SIZE), nullptr); },
         ThreadState::tracking(0)},
        {"inside a guard nothing is counted or reported", 700,
         [] {
             auto guard = allocator::prevent_tracking();
             HOOK(free)(HOOK(malloc)(2 * MiB));
         },
         ThreadState::tracking(700)},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TrackingScope tracking(c.count_before);
            c.call();
            EXPECT_EQ(current_state(), c.state_after);
        }
        EXPECT_EQ(memory_command_count(take_commands()), 0u);
    }
}

TEST_F(HooksTest, EveryLargeBlockIsRemovedAndReallocReportsBothSides) {
    // Not sampled (made on a thread that does not track), but large enough to be a sampled one.
    void* unsampled = HOOK(malloc)(100000);
    ASSERT_NE(unsampled, nullptr);
    const uintptr_t unsampled_address = address_of(unsampled);
    {
        TrackingScope tracking(0);
        HOOK(free)(unsampled);
    }
    auto removed = commands_of<RemoveAllocationCommand>(take_commands());
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].address, unsampled_address);

    // A sampled block shrunk to a small, unsampled size: its removal and no addition.
    void* sampled;
    {
        TrackingScope tracking(0);
        sampled = HOOK(malloc)(MiB);
    }
    take_commands();
    const uintptr_t sampled_address = address_of(sampled);
    void* shrunk;
    {
        TrackingScope tracking(0);
        shrunk = HOOK(realloc)(sampled, 10);
        EXPECT_EQ(current_state(), ThreadState::tracking(10));
    }
    auto commands = take_commands();
    ASSERT_NE(shrunk, nullptr);
    removed = commands_of<RemoveAllocationCommand>(commands);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].address, sampled_address);
    EXPECT_EQ(memory_command_count(commands), 1u);
    HOOK(free)(shrunk);

    // Grown past the count on a tracking thread: the old block removed, the new one added.
    void* grown_from = HOOK(malloc)(20000);
    const uintptr_t grown_from_address = address_of(grown_from);
    void* grown;
    {
        TrackingScope tracking(0);
        grown = HOOK(realloc)(grown_from, 2 * MiB);
    }
    commands = take_commands();
    removed = commands_of<RemoveAllocationCommand>(commands);
    const auto added = commands_of<AddAllocationCommand>(commands);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].address, grown_from_address);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].address, reinterpret_cast<uintptr_t>(grown));
    EXPECT_EQ(added[0].size, 2 * MiB);
    HOOK(free)(grown);
}

// Around the smallest sampled size, whatever made the block: a free on a tracking thread reports
// the removal exactly when the usable size is at least the minimum (the quick header test in
// front of it must never drop one, nor let a smaller block through).
TEST_F(HooksTest, RemovalIsReportedExactlyFromTheSmallestSampledUsableSize) {
    struct Case {
        const char* name;
        std::function<void*()> allocate;
    };
    std::vector<Case> cases;
    for (const size_t size : {size_t{4096}, SAMPLED_MINIMUM - 24, SAMPLED_MINIMUM - 8,
                              SAMPLED_MINIMUM - 7, SAMPLED_MINIMUM, SAMPLED_MINIMUM + 9}) {
        cases.push_back({"malloc", [size] { return HOOK(malloc)(size); }});
        cases.push_back({"calloc", [size] { return HOOK(calloc)(1, size); }});
        cases.push_back(
            {"aligned_alloc (4096)", [size] { return HOOK(aligned_alloc)(4096, size); }});
    }
    // Blocks of their own mapping, below and above the minimum.
    cases.push_back({"mapped 8 MiB", [] { return HOOK(malloc)(8 * MiB); }});
    cases.push_back({"mapped, aligned 64 KiB", [] { return HOOK(aligned_alloc)(65536, 4 * MiB); }});
    for (const Case& c : cases) {
        void* block = c.allocate();  // on a thread that does not track: never sampled
        ASSERT_NE(block, nullptr) << c.name;
        const bool removable = malloc_usable_size(block) >= SAMPLED_MINIMUM;
        SCOPED_TRACE(std::string(c.name) + ", usable size " +
                     std::to_string(malloc_usable_size(block)));
        {
            TrackingScope tracking(0);
            HOOK(free)(block);
        }
        const auto removed = commands_of<RemoveAllocationCommand>(take_commands());
        if (removable) {
            ASSERT_EQ(removed.size(), 1u);
            EXPECT_EQ(removed[0].address, address_of(block));
        } else {
            EXPECT_TRUE(removed.empty());
        }
    }
}

TEST_F(HooksTest, ThreadThatDoesNotTrackOnlyForwards) {
    ASSERT_EQ(current_state(), ThreadState::not_tracking());
    void* a = HOOK(malloc)(4 * MiB);
    void* b = HOOK(calloc)(MiB, 4);
    void* c = HOOK(realloc)(a, 8 * MiB);
    void* d = nullptr;
    EXPECT_EQ(HOOK(posix_memalign)(&d, 64, 3 * MiB), 0);
    void* e = HOOK(aligned_alloc)(64, 3 * MiB);
    void* m = HOOK(mmap)(nullptr, MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(HOOK(mprotect)(m, MiB, PROT_NONE), 0);
    EXPECT_EQ(HOOK(mprotect)(m, MiB, PROT_READ), 0);
    m = HOOK(mremap)(m, MiB, 4 * MiB, MREMAP_MAYMOVE);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(HOOK(munmap)(m, 4 * MiB), 0);
    for (void* p : {b, c, d, e}) {
        EXPECT_NE(p, nullptr);
        HOOK(free)(p);
    }
    EXPECT_EQ(current_state(), ThreadState::not_tracking());
    EXPECT_EQ(memory_command_count(take_commands()), 0u);
}

// The mapping commands, in the order sent, as "name address size ..." with addresses relative
// to `base` (registrations left out).
std::vector<std::string> mapping_commands(const std::vector<TrackingCommandEnum>& commands,
                                          uintptr_t base) {
    std::vector<std::string> out;
    auto at = [base](uint64_t address) { return std::to_string(address - base); };
    for (const auto& command : commands) {
        if (const auto* c = command.get_if<AddMmapCommand>()) {
            out.push_back("add " + at(c->address) + " " + std::to_string(c->size));
        } else if (const auto* c = command.get_if<RemoveMmapCommand>()) {
            out.push_back("remove " + at(c->address) + " " + std::to_string(c->size));
        } else if (const auto* c = command.get_if<tracker::AddReservedMmapCommand>()) {
            out.push_back("reserve " + at(c->address) + " " + std::to_string(c->size));
        } else if (const auto* c = command.get_if<tracker::ProtectMmapCommand>()) {
            out.push_back((c->accessible ? "open " : "close ") + at(c->address) + " " +
                          std::to_string(c->size));
        } else if (const auto* c = command.get_if<tracker::BeginRemapMmapCommand>()) {
            out.push_back((c->unmapping ? "unmap " : "begin ") + at(c->address) + " " +
                          std::to_string(c->size));
        } else if (const auto* c = command.get_if<tracker::EndRemapMmapCommand>()) {
            out.push_back("end " + at(c->old_address) + " " + std::to_string(c->old_size) + " -> " +
                          at(c->new_address) + " " + std::to_string(c->new_size) +
                          (c->old_kept ? " old kept" : ""));
        }
    }
    return out;
}

TEST_F(HooksTest, AnonymousMappingsAreRecordedInFullAndUnmappedPiecewise) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    char* mapping;
    {
        TrackingScope tracking(0);
        mapping = static_cast<char*>(HOOK(mmap)(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Mappings are not sampled: the byte count is untouched.
        EXPECT_EQ(current_state(), ThreadState::tracking(0));
    }
    ASSERT_NE(mapping, MAP_FAILED);
    auto commands = take_commands();
    const auto added = commands_of<AddMmapCommand>(commands);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].address, reinterpret_cast<uintptr_t>(mapping));
    EXPECT_EQ(added[0].size, 3 * page);
    EXPECT_EQ(added[0].pid.value, own_pid());

    {
        TrackingScope tracking(0);
        EXPECT_EQ(HOOK(munmap)(mapping + page, page), 0);
    }
    // Set aside before the call, gone after it.
    EXPECT_EQ(
        mapping_commands(take_commands(), reinterpret_cast<uintptr_t>(mapping)),
        (std::vector<std::string>{"unmap " + std::to_string(page) + " " + std::to_string(page),
                                  "end " + std::to_string(page) + " " + std::to_string(page) +
                                      " -> " + std::to_string(page) + " 0"}));
    // The rest is still mapped.
    mapping[0] = 1;
    mapping[2 * page] = 1;
    HOOK(munmap)(mapping, 3 * page);
    take_commands();
}

TEST_F(HooksTest, FileBackedAndFailedMappingsAreNotRecorded) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(2 * page)), 0);
    void* file_mapping;
    void* failed;
    {
        TrackingScope tracking(0);
        file_mapping = HOOK(mmap)(nullptr, 2 * page, PROT_READ, MAP_SHARED, ::fileno(file), 0);
        // A misaligned fixed address is refused by the kernel.
        failed = HOOK(mmap)(reinterpret_cast<void*>(page + 1), page, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    ASSERT_NE(file_mapping, MAP_FAILED);
    EXPECT_EQ(failed, MAP_FAILED);
    // Nothing is added; the fixed one set its range aside before the call and, refused, put it
    // back where it was.
    EXPECT_EQ(mapping_commands(take_commands(), 0),
              (std::vector<std::string>{
                  "unmap " + std::to_string(page + 1) + " " + std::to_string(page),
                  "end " + std::to_string(page + 1) + " " + std::to_string(page) + " -> " +
                      std::to_string(page + 1) + " " + std::to_string(page)}));

    // Every unmapping on a tracking thread is reported; the range map drops what it lacks.
    {
        TrackingScope tracking(0);
        EXPECT_EQ(HOOK(munmap)(file_mapping, 2 * page), 0);
    }
    const auto set_aside = commands_of<tracker::BeginRemapMmapCommand>(take_commands());
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].address, reinterpret_cast<uintptr_t>(file_mapping));
    ::fclose(file);
}

// What the mapping functions report on a tracking thread: a reservation (PROT_NONE) as such; a
// fixed mapping sets the range it replaces aside before the call, and it is gone after it, or
// back where it was when the call was refused, as for munmap; mprotect opens or closes what
// succeeded; mremap sets the old range aside before the call and says where it went after it
// (the same range when it failed), a fixed target removed first. Every length in whole pages.
TEST_F(HooksTest, MappingsReservedReplacedProtectedAndRemappedAreReportedInOrder) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    constexpr int kPrivate = MAP_PRIVATE | MAP_ANONYMOUS;
    constexpr int kReadWrite = PROT_READ | PROT_WRITE;
    // An area of its own for every case, mapped on this thread while it does not track.
    char* base = static_cast<char*>(HOOK(mmap)(nullptr, 64 * page, kReadWrite, kPrivate, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(page)), 0);
    // `pages` pages and `bytes` bytes, as the commands print it.
    auto at = [page](size_t pages, size_t bytes = 0) {
        return std::to_string(pages * page + bytes);
    };
    struct Case {
        const char* name;
        std::function<void()> call;  // on a tracking thread
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"an anonymous PROT_NONE mapping is a reservation",
         [&] {
             ASSERT_NE(HOOK(mmap)(base, 4 * page, PROT_NONE, kPrivate | MAP_FIXED, -1, 0),
                       MAP_FAILED);
         },
         {"unmap 0 " + at(4), "end 0 " + at(4) + " -> 0 0", "reserve 0 " + at(4)}},
        {"a fixed anonymous mapping replaces the range: set aside first, gone after",
         [&] {
             ASSERT_NE(HOOK(mmap)(base, 3 * page, kReadWrite, kPrivate | MAP_FIXED, -1, 0),
                       MAP_FAILED);
         },
         {"unmap 0 " + at(3), "end 0 " + at(3) + " -> 0 0", "add 0 " + at(3)}},
        {"a fixed file mapping over an anonymous one: the unmapping alone",
         [&] {
             ASSERT_NE(
                 HOOK(mmap)(base, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, ::fileno(file), 0),
                 MAP_FAILED);
         },
         {"unmap 0 " + at(1), "end 0 " + at(1) + " -> 0 0"}},
        {"a fixed mapping refused for its offset leaves the range where it was",
         [&] {
             errno = 0;
             ASSERT_EQ(HOOK(mmap)(base + 10 * page, page, kReadWrite, kPrivate | MAP_FIXED, -1, 1),
                       MAP_FAILED);
             EXPECT_EQ(errno, EINVAL);
         },
         {"unmap " + at(10) + " " + at(1),
          "end " + at(10) + " " + at(1) + " -> " + at(10) + " " + at(1)}},
        {"munmap refused for its address leaves the range where it was",
         [&] {
             errno = 0;
             ASSERT_EQ(HOOK(munmap)(base + 12 * page + 1, page), -1);
             EXPECT_EQ(errno, EINVAL);
         },
         {"unmap " + at(12, 1) + " " + at(1),
          "end " + at(12, 1) + " " + at(1) + " -> " + at(12, 1) + " " + at(1)}},
        {"MAP_FIXED_NOREPLACE replaces nothing",
         [&] {
             // Where nothing is mapped now.
             HOOK(munmap)(base + 8 * page, page);
             take_commands();
             ASSERT_NE(HOOK(mmap)(base + 8 * page, page, kReadWrite, kPrivate | MAP_FIXED_NOREPLACE,
                                  -1, 0),
                       MAP_FAILED);
         },
         {"add " + at(8) + " " + at(1)}},
        {"mprotect opens and closes; a refused one reports nothing",
         [&] {
             ASSERT_EQ(HOOK(mprotect)(base + 16 * page, 2 * page, kReadWrite), 0);
             ASSERT_EQ(HOOK(mprotect)(base + 16 * page, page, PROT_NONE), 0);
             ASSERT_NE(HOOK(mprotect)(base + 16 * page + 1, page, PROT_READ), 0);
         },
         {"open " + at(16) + " " + at(2), "close " + at(16) + " " + at(1)}},
        {"mprotect of one byte changes its whole page",
         [&] { ASSERT_EQ(HOOK(mprotect)(base + 18 * page, 1, kReadWrite), 0); },
         {"open " + at(18) + " " + at(1)}},
        {"mmap and munmap of lengths short of whole pages: the whole pages",
         [&] {
             ASSERT_NE(HOOK(mmap)(base + 32 * page, 2 * page - 100, kReadWrite,
                                  kPrivate | MAP_FIXED, -1, 0),
                       MAP_FAILED);
             ASSERT_EQ(HOOK(munmap)(base + 36 * page, 1), 0);
         },
         {"unmap " + at(32) + " " + at(2), "end " + at(32) + " " + at(2) + " -> " + at(32) + " 0",
          "add " + at(32) + " " + at(2), "unmap " + at(36) + " " + at(1),
          "end " + at(36) + " " + at(1) + " -> " + at(36) + " 0"}},
        {"mremap shrinking in place",
         [&] {
             ASSERT_EQ(HOOK(mremap)(base + 20 * page, 4 * page, 2 * page, 0), base + 20 * page);
         },
         {"begin " + at(20) + " " + at(4),
          "end " + at(20) + " " + at(4) + " -> " + at(20) + " " + at(2)}},
        {"mremap of lengths short of whole pages: the whole pages",
         [&] {
             ASSERT_EQ(HOOK(mremap)(base + 26 * page, 2 * page + 1, page + 1, 0), base + 26 * page);
         },
         {"begin " + at(26) + " " + at(3),
          "end " + at(26) + " " + at(3) + " -> " + at(26) + " " + at(2)}},
        {"mremap refused: the mapping stays where it was",
         [&] { ASSERT_EQ(HOOK(mremap)(base + 30 * page + 1, page, page, 0), MAP_FAILED); },
         {"begin " + at(30, 1) + " " + at(1),
          "end " + at(30, 1) + " " + at(1) + " -> " + at(30, 1) + " " + at(1)}},
        {"mremap to a fixed address: the target range leaves first",
         [&] {
             ASSERT_EQ(HOOK(mremap)(base + 40 * page, page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED,
                                    base + 50 * page),
                       base + 50 * page);
         },
         {"remove " + at(50) + " " + at(2), "begin " + at(40) + " " + at(1),
          "end " + at(40) + " " + at(1) + " -> " + at(50) + " " + at(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_commands();
        {
            TrackingScope tracking(0);
            c.call();
        }
        EXPECT_EQ(mapping_commands(take_commands(), reinterpret_cast<uintptr_t>(base)), c.expected);
    }
    ::fclose(file);
    HOOK(munmap)(base, 64 * page);
}

// The stack-charging mapping commands (an opening by mprotect, a growth by mremap) carry the
// caller's call stack, the one its anonymous mmap would carry; shrinking carries none.
TEST_F(HooksTest, OpeningsAndGrowthsCarryTheCallersStack) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* reserved = HOOK(mmap)(nullptr, 4 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* mapping =
        HOOK(mmap)(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    ASSERT_NE(mapping, MAP_FAILED);
    void* grown;
    void* shrunk;
    void* probe;
    {
        TrackingScope tracking(0);
        probe = HOOK(mmap)(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_EQ(HOOK(mprotect)(reserved, 2 * page, PROT_READ | PROT_WRITE), 0);
        grown = HOOK(mremap)(mapping, page, 1024 * page, MREMAP_MAYMOVE);
        shrunk = HOOK(mremap)(grown, 1024 * page, 2 * page, 0);
    }
    ASSERT_NE(probe, MAP_FAILED);
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_EQ(shrunk, grown);
    const auto commands = take_commands();
    const auto added = commands_of<AddMmapCommand>(commands);
    const auto opened = commands_of<tracker::ProtectMmapCommand>(commands);
    const auto ended = commands_of<tracker::EndRemapMmapCommand>(commands);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_NE(added[0].callstack_fingerprint, memory::CallstackFingerprint{});
    EXPECT_EQ(opened[0].callstack_fingerprint, added[0].callstack_fingerprint);
    EXPECT_EQ(ended[0].new_address, reinterpret_cast<uintptr_t>(grown));
    EXPECT_EQ(ended[0].callstack_fingerprint, added[0].callstack_fingerprint);
    EXPECT_EQ(ended[1].callstack_fingerprint, memory::CallstackFingerprint{});
    static_cast<char*>(grown)[2 * page - 1] = 1;
    HOOK(munmap)(grown, 2 * page);
    HOOK(munmap)(reserved, 4 * page);
    HOOK(munmap)(probe, page);
}

// A program may read errno after a successful free (or keep one across it): the reporting path
// must leave it as glibc's free would. Many threads at once make the handle's lock contended, so
// that its waits sleep and wake (a futex wait that finds the lock already changed fails with
// EAGAIN).
TEST_F(HooksTest, SampledFreeUnderContentionLeavesErrnoAlone) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    constexpr int kSentinel = 12345;
    std::atomic<int> changed{0};
    std::atomic<int> last_seen{kSentinel};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                void* block = HOOK(malloc)(20000);  // large enough that its free is reported
                TrackingScope tracking(0);
                errno = kSentinel;
                HOOK(free)(block);
                if (errno != kSentinel) {
                    changed.fetch_add(1);
                    last_seen.store(errno);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const auto removed = commands_of<RemoveAllocationCommand>(take_commands());
    EXPECT_EQ(removed.size(), size_t{kThreads} * kRounds);
    EXPECT_EQ(changed.load(), 0) << "errno became " << last_seen.load();
}

// posix_memalign, aligned_alloc, memalign, valloc and pvalloc answer every request of the table
// exactly as glibc's own functions do, on every kind of thread: one of the program's that does
// not track, one that tracks (a call that is not sampled, and one that is), and one of the
// profiler's own, whose blocks come from the own heap.
TEST_F(HooksTest, AlignedAllocationAnswersAsGlibcOnEveryKindOfThread) {
    const auto glibc_posix_memalign =
        reinterpret_cast<PosixMemalign>(glibc_function("posix_memalign"));
    const auto glibc_aligned = reinterpret_cast<AlignedAlloc>(glibc_function("aligned_alloc"));
    const auto glibc_memalign = reinterpret_cast<AlignedAlloc>(glibc_function("memalign"));
    const auto glibc_valloc = reinterpret_cast<PageAlloc>(glibc_function("valloc"));
    const auto glibc_pvalloc = reinterpret_cast<PageAlloc>(glibc_function("pvalloc"));
    for (void* function :
         {reinterpret_cast<void*>(glibc_posix_memalign), reinterpret_cast<void*>(glibc_aligned),
          reinterpret_cast<void*>(glibc_memalign), reinterpret_cast<void*>(glibc_valloc),
          reinterpret_cast<void*>(glibc_pvalloc)}) {
        ASSERT_NE(function, nullptr);
    }
    const std::vector<Request> pages = page_requests();
    const std::vector<Answer> posix_memalign_expected =
        glibc_answers(call_posix_memalign, glibc_posix_memalign);
    const std::vector<Answer> aligned_expected = glibc_answers(call_aligned_alloc, glibc_aligned);
    const std::vector<Answer> memalign_expected = glibc_answers(call_aligned_alloc, glibc_memalign);
    const std::vector<Answer> valloc_expected = glibc_answers(call_page_alloc, glibc_valloc, pages);
    const std::vector<Answer> pvalloc_expected =
        glibc_answers(call_page_alloc, glibc_pvalloc, pages);

    // Every function, on the calling thread, with `before_each` before every call.
    auto compare = [&](auto before_each) {
        return differences(call_posix_memalign, HOOK(posix_memalign), posix_memalign_expected,
                           before_each) +
               differences(call_aligned_alloc, HOOK(aligned_alloc), aligned_expected, before_each) +
               differences(call_aligned_alloc, HOOK(memalign), memalign_expected, before_each) +
               differences(call_page_alloc, HOOK(valloc), valloc_expected, before_each, pages) +
               differences(call_page_alloc, HOOK(pvalloc), pvalloc_expected, before_each, pages);
    };
    EXPECT_EQ(compare([] {}), "") << "a thread of the program that does not track";
    {
        TrackingScope tracking(0);
        EXPECT_EQ(compare([] { allocator::THREAD_STATE = ThreadState::tracking(0); }), "")
            << "a tracking thread, calls below the count";
        EXPECT_EQ(compare([] {
                      allocator::THREAD_STATE =
                          ThreadState::tracking(static_cast<uint32_t>(MiB - 1));
                  }),
                  "")
            << "a tracking thread, every call of a size above 0 sampled";
    }
    std::string own_thread;
    std::thread([&] {
        allocator::mark_own_thread();
        own_thread = compare([] {});
    }).join();
    EXPECT_EQ(own_thread, "") << "an own thread";
    take_commands();
}

TEST(InterposedNames, MmapIsOneFunctionUnderThreeNames) {
    void* as_mmap = ::dlsym(RTLD_DEFAULT, "mmap");
    EXPECT_EQ(as_mmap, reinterpret_cast<void*>(&quorvex_mmap_impl));
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "mmap64"), as_mmap);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "quorvex_mmap_impl"), as_mmap);
    // And it is not the C library's.
    EXPECT_NE(::dlsym(RTLD_NEXT, "mmap"), as_mmap);
}

// Once profiling is broken, removals still go out while the handle runs; the next sampled
// allocation aborts instead of sending: the thread stops tracking for good and the handle stops,
// so later removals are dropped too. (In a fresh process: breaking is for the process's life.)
std::string broken_profiling_scenario() {
    std::ostringstream problems;
    ProfilerHarness::start();
    take_commands();
    void* large_a = HOOK(malloc)(100000);
    void* large_b = HOOK(malloc)(100000);
    // The thread that breaks profiling stops tracking itself; this one keeps tracking.
    std::thread([] { tracker::PROFILING_BROKEN.set_broken(); }).join();

    allocator::THREAD_STATE = ThreadState::tracking(0);
    HOOK(free)(large_a);
    auto commands = take_commands();
    if (commands_of<RemoveAllocationCommand>(commands).size() != 1) {
        problems << "removal before the abort was not sent\n";
    }
    void* sampled = HOOK(malloc)(MiB);
    commands = take_commands();
    if (sampled == nullptr) problems << "the sampled allocation failed\n";
    if (!commands_of<AddAllocationCommand>(commands).empty()) {
        problems << "a sampled allocation was sent after profiling broke\n";
    }
    if (allocator::THREAD_STATE.should_track()) {
        problems << "the allocating thread still tracks\n";
    }
    if (tracker::UPDATE_STATE->is_tracking()) problems << "the handle was not stopped\n";
    // Even if this thread tracked again, nothing would be sent by the stopped handle.
    allocator::THREAD_STATE = ThreadState::tracking(0);
    HOOK(free)(large_b);
    HOOK(free)(HOOK(malloc)(MiB));
    if (memory_command_count(take_commands()) != 0) {
        problems << "commands were sent after the handle stopped\n";
    }
    allocator::THREAD_STATE = ThreadState::not_tracking();
    HOOK(free)(sampled);
    return problems.str();
}

TEST(BrokenProfiling, NextSampledAllocationAbortsTracking) {
    expect_no_problems_in_a_fresh_process(broken_profiling_scenario);
}

#ifdef QUORVEX_ASSERTIONS
// A panic on the reporting path (here a failpoint in the call-stack capture, then one in the
// send) is caught inside the recording operation: the allocation functions still do their work
// and return normally, and nothing is sent.
std::string failpoint_scenario() {
    std::ostringstream problems;
    ProfilerHarness::start();
    take_commands();
    allocator::THREAD_STATE = ThreadState::tracking(0);
    void* block = HOOK(malloc)(MiB);
    const uintptr_t address = address_of(block);
    if (block == nullptr || ::malloc_usable_size(block) < MiB) {
        problems << "the sampled allocation failed\n";
    }
    HOOK(free)(block);
    void* mapping =
        HOOK(mmap)(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) problems << "the mapping failed\n";
    if (HOOK(munmap)(mapping, 4096) != 0) problems << "the unmapping failed\n";
    allocator::THREAD_STATE = ThreadState::not_tracking();
    const auto commands = take_commands();
    if (!commands_of<AddAllocationCommand>(commands).empty() ||
        !commands_of<AddMmapCommand>(commands).empty()) {
        problems << "an addition was sent past the failing capture\n";
    }
    // The removals do not capture a call stack, so only the send's failpoint stops them.
    for (const auto& removed : commands_of<RemoveAllocationCommand>(commands)) {
        if (removed.address == address &&
            std::getenv("QUORVEX_FAILPOINT_PREINIT") == std::string("api_try_send")) {
            problems << "a removal was sent past the failing send\n";
        }
    }
    return problems.str();
}

TEST(ReportingPanics, AreCaughtInsideTheRecordingOperations) {
    for (const char* point : {"get_current_thread_callstack_fingerprint", "api_try_send"}) {
        SCOPED_TRACE(point);
        ::setenv("QUORVEX_FAILPOINT_PREINIT", point, 1);
        expect_no_problems_in_a_fresh_process(failpoint_scenario, "Failpoint injected");
        ::unsetenv("QUORVEX_FAILPOINT_PREINIT");
    }
}
#endif

}  // namespace
}  // namespace quorvex::testing
