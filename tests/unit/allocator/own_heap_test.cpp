// The heap of the profiler's own threads: what it hands out, what it refuses, that its blocks are
// reused and stay apart under threads, and that a forked child gets a working heap; and the list
// of glibc blocks that those threads leave to the program's.

#include "allocator/own_heap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/threads.h"
#include "support/fresh_process.h"

namespace quorvex::allocator {
namespace {

using namespace std::chrono_literals;

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Request {
    size_t size;
    size_t alignment;
};

// Fills a block with a pattern of its own; `intact` tells whether it still holds it.
void fill(void* block, size_t size, uint8_t seed) {
    auto* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}
bool intact(const void* block, size_t size, uint8_t seed) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<uint8_t>(seed + i * 7)) return false;
    }
    return true;
}

TEST(OwnHeap, HandsOutAlignedBlocksThatStayApartAndAreReused) {
    OwnHeap heap(size_t{8} << 20);
    struct Case {
        size_t size;
        size_t alignment;
        bool zeroed;
    };
    const Case cases[] = {
        {0, 0, false},
        {0, 64, false},  // nothing, but a block of its own to give back
        {1, 0, false},
        {16, 0, true},
        {17, 0, false},
        {100, 64, false},
        {4000, 4096, true},
        {5, 3, false},  // not a power of two: rounded up, as glibc does
        {65536 - 16, 0, true},
        {65536, 0, false},
        {300000, 0, true},
        {1000, 65536, false},
        {OwnHeap::MAX_BLOCK - 16, 0, true},
    };
    struct Given {
        void* block;
        size_t size;
    };
    std::vector<Given> given;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "size " << c.size << ", alignment " << c.alignment);
        void* block = heap.allocate(c.size, c.alignment, c.zeroed);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(heap.contains(block));
        EXPECT_GE(heap.usable_size(block), c.size);
        const size_t alignment = c.alignment == 3 ? 4 : std::max<size_t>(c.alignment, 16);
        EXPECT_EQ(address_of(block) % alignment, 0u);
        if (c.zeroed) {
            const auto* bytes = static_cast<const uint8_t*>(block);
            EXPECT_TRUE(std::all_of(bytes, bytes + c.size, [](uint8_t b) { return b == 0; }));
        }
        // Every usable byte is the caller's.
        fill(block, heap.usable_size(block), static_cast<uint8_t>(i));
        given.push_back({block, heap.usable_size(block)});
    }
    for (size_t i = 0; i < given.size(); ++i) {
        EXPECT_TRUE(intact(given[i].block, given[i].size, static_cast<uint8_t>(i))) << i;
    }

    // A freed block comes back for the next request of its size, zeroed when asked for.
    void* small = given[4].block;
    heap.release(small);
    void* again = heap.allocate(17, 0, true);
    EXPECT_EQ(again, small);
    const auto* bytes = static_cast<const uint8_t*>(again);
    EXPECT_TRUE(std::all_of(bytes, bytes + 17, [](uint8_t b) { return b == 0; }));
    heap.release(again);
    for (size_t i = 0; i < given.size(); ++i) {
        if (i != 4) heap.release(given[i].block);
    }
}

TEST(OwnHeap, RefusesWhatItCannotServeAndSaysWhatIsNotItsOwn) {
    OwnHeap heap(size_t{8} << 20);
    EXPECT_EQ(heap.allocate(OwnHeap::MAX_BLOCK - 15, 0, false), nullptr);
    EXPECT_EQ(heap.allocate(SIZE_MAX, 0, false), nullptr);
    EXPECT_EQ(heap.allocate(64, OwnHeap::SLAB * 2, false), nullptr);

    void* mine = heap.allocate(64, 0, false);
    ASSERT_NE(mine, nullptr);
    void* glibcs = std::malloc(64);
    int on_the_stack = 0;
    EXPECT_TRUE(heap.contains(mine));
    EXPECT_FALSE(heap.contains(glibcs));
    EXPECT_FALSE(heap.contains(&on_the_stack));
    EXPECT_FALSE(heap.contains(nullptr));
    // Another heap's block is not this one's.
    OwnHeap other(size_t{1} << 20);
    EXPECT_FALSE(other.contains(mine));
    std::free(glibcs);
    heap.release(mine);
}

TEST(OwnHeap, AFullRegionRefusesUntilABlockIsFreed) {
    // Four slabs of address space, less what aligning the region to a slab costs: three or four
    // blocks of a slab each.
    OwnHeap heap(4 * OwnHeap::SLAB);
    std::vector<void*> blocks;
    while (void* block = heap.allocate(OwnHeap::SLAB - OwnHeap::HEADER, 0, false)) {
        blocks.push_back(block);
        ASSERT_LE(blocks.size(), 4u);
    }
    EXPECT_GE(blocks.size(), 3u);
    // A smaller size needs a slab of its own, which there is no room for either.
    EXPECT_EQ(heap.allocate(16, 0, false), nullptr);
    heap.release(blocks.back());
    void* again = heap.allocate(OwnHeap::SLAB - OwnHeap::HEADER, 0, false);
    EXPECT_EQ(again, blocks.back());
}

TEST(OwnHeap, BlocksStayApartWhenThreadsAllocateAndFreeEachOthers) {
    // Room for every block that can be live at once (eight threads' 17, and a few handed over)
    // even if all were of the largest class used: the heap refuses nothing it can reuse.
    OwnHeap heap(size_t{64} << 20);
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::mutex handed_mutex;
    std::vector<std::pair<void*, uint8_t>> handed;  // blocks one thread leaves to another
    std::atomic<int> damaged{0};
    std::atomic<int> refused{0};
    auto work = [&](int thread) {
        uint32_t random = 2463534242u + static_cast<uint32_t>(thread);
        std::vector<std::pair<void*, uint8_t>> mine;
        for (int round = 0; round < kRounds; ++round) {
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            const size_t size = 1 + random % (random % 8 == 0 ? 200000 : 300);
            const auto seed = static_cast<uint8_t>(random >> 8);
            void* block = heap.allocate(size, 0, false);
            if (block == nullptr) {
                refused.fetch_add(1);
                continue;
            }
            fill(block, heap.usable_size(block), seed);
            mine.emplace_back(block, seed);
            if (mine.size() > 16) {
                // Half of what goes is freed by whichever thread takes it.
                auto [old, old_seed] = mine.front();
                mine.erase(mine.begin());
                if (!intact(old, heap.usable_size(old), old_seed)) damaged.fetch_add(1);
                if (round % 2 == 0) {
                    heap.release(old);
                } else {
                    std::lock_guard lock(handed_mutex);
                    handed.emplace_back(old, old_seed);
                }
            }
            std::pair<void*, uint8_t> taken{nullptr, 0};
            {
                std::lock_guard lock(handed_mutex);
                if (!handed.empty()) {
                    taken = handed.back();
                    handed.pop_back();
                }
            }
            if (taken.first != nullptr) {
                if (!intact(taken.first, heap.usable_size(taken.first), taken.second)) {
                    damaged.fetch_add(1);
                }
                heap.release(taken.first);
            }
        }
        for (auto [block, seed] : mine) {
            if (!intact(block, heap.usable_size(block), seed)) damaged.fetch_add(1);
            heap.release(block);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& thread : threads) thread.join();
    for (auto [block, seed] : handed) {
        if (!intact(block, heap.usable_size(block), seed)) damaged.fetch_add(1);
        heap.release(block);
    }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(refused.load(), 0) << "freed blocks are reused: the region never fills";
}

// A second free of a block is named a double free, also for a block whose pages went back to
// the system at the first free.
TEST(OwnHeapDeathTest, ADoubleFreeStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OwnHeap heap(size_t{4} << 20);
    const Request cases[] = {
        {40, 0},
        {OwnHeap::RELEASE_PAGES_FROM - 16, 0},
        {OwnHeap::RELEASE_PAGES_FROM, 0},
        {OwnHeap::RELEASE_PAGES_FROM, OwnHeap::SLAB},
        {OwnHeap::MAX_BLOCK - 16, 0},
    };
    for (const Request& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << ", alignment " << c.alignment);
        void* block = heap.allocate(c.size, c.alignment, false);
        ASSERT_NE(block, nullptr);
        fill(block, c.size, 5);
        heap.release(block);
        EXPECT_DEATH(heap.release(block), "double free of a block of the profiler");
    }
}

// An alignment the heap cannot serve is refused, however large: never rounded first (an
// alignment above 2^63 has no power of two above it in a size_t).
TEST(OwnHeap, RefusesAlignmentsAboveASlabHoweverLarge) {
    OwnHeap heap(size_t{1} << 20);
    for (const size_t alignment :
         {OwnHeap::SLAB + 1, OwnHeap::SLAB * 2, size_t{1} << 63, (size_t{1} << 63) + 1, SIZE_MAX}) {
        SCOPED_TRACE(alignment);
        EXPECT_EQ(heap.allocate(64, alignment, false), nullptr);
        EXPECT_EQ(heap.allocate(0, alignment, true), nullptr);
    }
    // The heap still serves: nothing was taken for the refused requests.
    void* block = heap.allocate(64, OwnHeap::SLAB, false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(address_of(block) % OwnHeap::SLAB, 0u);
    heap.release(block);
}

// Waits up to a minute for the child; kills it when it does not end. Its exit status, or -1.
int wait_for_child(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

// The state letter of a thread of this process ('S' while it sleeps in a wait), read without
// allocating: the thread that reads it holds the heap's lock meanwhile.
char state_of(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    char record[512];
    const ssize_t length = ::read(fd, record, sizeof record);
    ::close(fd);
    if (length <= 0) return '?';
    return linux::parse_stat_state(std::string_view(record, static_cast<size_t>(length)))
        .value_or('?');
}

// A fork made while another thread holds the process heap's lock (as it does for an instant in
// every allocation): the fork waits for it, and the child finds the heap free and whole. It
// allocates and frees, and reads a block the parent wrote before the fork. The holder lets go
// only once the forking thread is seen asleep inside the fork, waiting for the lock; without the
// fork handler there is no such wait, the holder gives up after a while, and the child inherits
// the lock held.
TEST(OwnHeap, AForkedChildInheritsAWorkingHeap) {
    OwnHeap& process = heap();
    void* before = process.allocate(1000, 0, false);
    ASSERT_NE(before, nullptr);
    fill(before, 1000, 42);

    const pid_t forking = ::gettid();
    std::promise<void> held;
    std::atomic<bool> forks{false};
    std::atomic<bool> seen_waiting{false};
    std::thread holder([&] {
        process.lock_for_fork();  // the lock an allocation takes
        held.set_value();
        while (!forks.load()) std::this_thread::yield();
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (state_of(forking) == 'S') {
                seen_waiting = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        process.unlock_in_parent();
    });
    held.get_future().wait();
    forks = true;
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 0;
        for (size_t size : {24, 5000, 70000, 300000}) {
            void* block = process.allocate(size, 0, true);
            if (block == nullptr) status = 2;
            if (block != nullptr) process.release(block);
        }
        if (!intact(before, 1000, 42)) status = 3;
        ::_exit(status);
    }
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(seen_waiting.load()) << "the fork did not wait for the heap's lock";
    EXPECT_EQ(wait_for_child(child), 0) << "the child could not use the heap";
    process.release(before);
}

// A heap whose region the system refuses leaves the allocation to glibc, which may well serve
// it: the refusal must not show in errno.
TEST(OwnHeap, ARegionTheSystemRefusesLeavesErrnoAlone) {
    // More address space than a process has.
    OwnHeap heap(size_t{1} << 62);
    errno = EDOM;
    EXPECT_EQ(heap.allocate(100, 0, false), nullptr);
    EXPECT_EQ(errno, EDOM);
    // Asked once: the second request fails without a try.
    EXPECT_EQ(heap.allocate(100, 0, false), nullptr);
    EXPECT_EQ(errno, EDOM);
}

// In a fresh process (the end of deferring is for good): blocks deferred by the profiler's
// threads go back to glibc a bounded batch per report, all at once when deferring stops, and
// without waiting afterwards.
std::string deferred_scenario() {
    std::ostringstream problems;
    constexpr size_t kBlocks = 1000;
    for (size_t i = 0; i < kBlocks; ++i) defer_free(std::malloc(1000));
    errno = EDOM;
    const size_t first = free_deferred();
    const size_t second = free_deferred();
    if (errno != EDOM) problems << "a drain changed errno\n";
    if (first != DRAIN_BATCH || second != DRAIN_BATCH) {
        problems << "one report freed " << first << " then " << second << " blocks, not "
                 << DRAIN_BATCH << "\n";
    }
    const size_t rest = stop_deferring();
    if (rest != kBlocks - 2 * DRAIN_BATCH) problems << "stopping freed " << rest << " blocks\n";
    if (free_deferred() != 0) problems << "blocks were left after stopping\n";

    // A block deferred now is freed at once: glibc's count of bytes in use drops by its size.
    void* late = std::malloc(100000);
    const size_t in_use = ::mallinfo2().uordblks;
    defer_free(late);
    const size_t after = ::mallinfo2().uordblks;
    if (after + 100000 > in_use) problems << "a block deferred after stopping was kept\n";
    if (free_deferred() != 0 || stop_deferring() != 0) problems << "a late block was listed\n";
    return problems.str();
}

TEST(DeferredFrees, AreFreedInBatchesAndAllOnceNothingDrainsThem) {
    testing::expect_no_problems_in_a_fresh_process(deferred_scenario);
}

}  // namespace
}  // namespace quorvex::allocator
