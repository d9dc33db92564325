/*
 * Checks the allocation tracker's accounting by driving it with scripted and random operations and
 * comparing its current total, peak total and per-stack byte counts with expected values.
 * FakeLocations stands in for the function-name store the tracker owns, and stack_of builds
 * one-function call stacks that are interned before use, so stacks can be named by small ids. Each
 * scenario step is an Op that run turns into one tracker call; after any call that runs a peak
 * check itself, validate is called, since only then must the peak cover the current total. Other
 * tests cover the compressed size record, reset, interning, unknown stack ids, combining stacks
 * for a report, and the wire form of ProcessUid.
 */
#include "memory/allocation_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "python/linecache.h"
#include "util/panic.h"

namespace quorvex::memory {
namespace {

// A function-locations store for tests: a plain map copied on clone, and a count of the
// readers made from it, shared by all its clones.
class FakeLocations : public WriteFunctionLocations {
  public:
    // The reader keeps the store's map keyed by function id, holding the filename first and the
    // function name second; ids that were never added answer "UNKNOWN" for all three fields, and
    // the display filename is always the filename.
    struct Reader : ReadFunctionLocations {
        std::map<uint64_t, std::pair<std::string, std::string>> names;
        FunctionLocation get_function_and_filename_and_display_filename(
            FunctionId id) const override {
            auto it = names.find(id.as_u64());
            if (it == names.end()) {
                return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
            }
            return {it->second.second, it->second.first, it->second.first};
        }
    };

    // The counter is shared by every clone, so a reader made from any clone of this store is
    // counted in the same place; by default each new store starts its own counter at 0.
    explicit FakeLocations(std::shared_ptr<int> readers_made = std::make_shared<int>(0))
        : readers_made_(std::move(readers_made)) {}

    void add_function(FunctionId id, std::string filename, std::string function) override {
        names_[id.as_u64()] = {std::move(filename), std::move(function)};
    }
    // Copies the names, so names added to the clone later do not reach this store, but passes on
    // the same counter pointer.
    std::unique_ptr<WriteFunctionLocations> cheap_clone() const override {
        auto copy = std::make_unique<FakeLocations>(readers_made_);
        copy->names_ = names_;
        return copy;
    }
    // Only callable on an rvalue: the names are moved into the reader, which leaves this store
    // without them, and the shared counter is raised so a test can see exactly when a reader was
    // made.
    std::unique_ptr<ReadFunctionLocations> to_reader() && override {
        ++*readers_made_;
        auto reader = std::make_unique<Reader>();
        reader->names = std::move(names_);
        return reader;
    }

    // Lets a test keep hold of the counter after the store itself has been moved into a tracker.
    const std::shared_ptr<int>& readers_made() const { return readers_made_; }

  private:
    std::map<uint64_t, std::pair<std::string, std::string>> names_;
    std::shared_ptr<int> readers_made_;
};

// Renders stacks as they are.
struct IdentityCleaner : memory::CallstackCleaner {
    Callstack cleanup(const Callstack& stack) const override { return stack; }
};

Callstack stack_of(std::vector<uint64_t> functions) {
    std::vector<CallSiteId> calls;
    for (uint64_t f : functions) {
        calls.emplace_back(FunctionId(f), LineNumberInfo::LineNumber(static_cast<uint32_t>(f)));
    }
    return Callstack::from_vec(std::move(calls));
}

// A tracker over an empty fake store, whose readers are counted by a counter no test reads.
AllocationTracker new_tracker() { return AllocationTracker(std::make_unique<FakeLocations>()); }

// Copies the usage range into a vector so whole per-stack lists can be compared with one
// EXPECT_EQ.
std::vector<size_t> as_vector(const AllocationTracker::Usage& usage) {
    return std::vector<size_t>(usage.begin(), usage.end());
}

// Bytes per stack (by its first function) in the combined call stacks.
template <class Cleaner>
std::map<uint64_t, size_t> by_first_function(const CombinedCallstacks<Cleaner>& combined) {
    // A later stack with the same first function overwrites the earlier entry, so this fits only
    // stacks whose first functions differ; the empty stack is keyed 0.
    std::map<uint64_t, size_t> out;
    for (const auto& [stack, bytes] : combined.counts()) {
        out[stack.empty() ? 0 : stack.calls.front().function.as_u64()] = bytes;
    }
    return out;
}

// Two process ids used across scenarios; release of one leaves the other's records in place.
constexpr ProcessUid kParent{100};
constexpr ProcessUid kChild{101};

// One tracker operation of a scenario. Stacks are given by index into three interned stacks.
struct Op {
    // Open and Close are mprotect to an accessible protection or to PROT_NONE; BeginRemap,
    // BeginUnmap and EndRemap bracket an mremap or an unmapping call.
    enum Kind {
        Alloc,
        Free,
        Mmap,
        Munmap,
        Check,
        Release,
        Reserve,
        Open,
        Close,
        BeginRemap,
        BeginUnmap,
        EndRemap
    } kind;
    // Fields are filled in declaration order by the helper constructors below, so kind, process,
    // address, size and stack must stay first and in this order.
    ProcessUid process{};
    uintptr_t address = 0;
    size_t size = 0;
    uint32_t stack = 0;
    // EndRemap only.
    uintptr_t new_address = 0;
    size_t new_size = 0;
    // When set, growth of a remapped range is charged to this stack instead of the mapping's own.
    std::optional<uint32_t> grown_stack = std::nullopt;
    bool old_kept = false;

    // Whether the operation runs a peak check itself (then the tracker validates after it).
    bool checks_peak() const {
        // EndRemap counts as a check only when it shrinks a range and does not keep the old one:
        // end_remap(p, 1000, 300, 1000, 10) checks, while growing from 100 to 300 or a
        // MREMAP_DONTUNMAP move does not.
        return kind == Free || kind == Munmap || kind == Check || kind == Release ||
               kind == Close || kind == BeginUnmap ||
               (kind == EndRemap && new_size < size && !old_kept);
    }
};

// Aggregate initialisation: the process, address, size and stack fill the next fields in order.
Op alloc(ProcessUid p, uintptr_t a, size_t s, uint32_t stack) {
    return {Op::Alloc, p, a, s, stack};
}
Op free_(ProcessUid p, uintptr_t a) { return {Op::Free, p, a, 0, 0}; }
Op mmap_(ProcessUid p, uintptr_t a, size_t s, uint32_t stack) { return {Op::Mmap, p, a, s, stack}; }
Op munmap_(ProcessUid p, uintptr_t a, size_t s) { return {Op::Munmap, p, a, s, 0}; }
// Only the kind is set; the peak check involves no process, address or stack.
Op check() { return {Op::Check}; }
Op release(ProcessUid p) { return {Op::Release, p}; }
// Registers a PROT_NONE range: it adds nothing to any total until parts of it are opened.
Op reserve(ProcessUid p, uintptr_t a, size_t s) { return {Op::Reserve, p, a, s, 0}; }
// mprotect to something accessible, charged to the stack, or to PROT_NONE.
Op open(ProcessUid p, uintptr_t a, size_t s, uint32_t stack) { return {Op::Open, p, a, s, stack}; }
// Stack 0 is passed but not charged; closing takes the range's bytes away from whatever stacks
// held them.
Op close(ProcessUid p, uintptr_t a, size_t s) { return {Op::Close, p, a, s, 0}; }
Op begin_remap(ProcessUid p, uintptr_t a, size_t s) { return {Op::BeginRemap, p, a, s, 0}; }
// munmap, or a fixed mmap over the range: ended by end_remap to a size of 0 (it succeeded) or to
// the same range (it failed).
Op begin_unmap(ProcessUid p, uintptr_t a, size_t s) { return {Op::BeginUnmap, p, a, s, 0}; }
// The old range is given again so the tracker can match it with the begin_remap that started the
// call; the new range of size 0 marks a successful unmapping.
Op end_remap(ProcessUid p, uintptr_t a, size_t s, uintptr_t new_a, size_t new_s,
             std::optional<uint32_t> grown_stack = std::nullopt, bool old_kept = false) {
    return {Op::EndRemap, p, a, s, 0, new_a, new_s, grown_stack, old_kept};
}

// current_usage and peak_usage hold one entry per interned stack, in id order; peak_usage stays
// empty until some check records a peak.
struct Scenario {
    const char* name;
    std::vector<Op> ops;
    size_t current;
    size_t peak;
    std::vector<size_t> current_usage;  // per stack 0, 1, 2
    std::vector<size_t> peak_usage;     // empty when no peak was ever recorded
};

// Open and Close both go to protect_anon_mmap, told apart by its accessible flag, and BeginUnmap
// is begin_remap with its unmapping flag set.
void run(AllocationTracker& tracker, const Op& op) {
    switch (op.kind) {
        case Op::Alloc:
            tracker.add_allocation(op.process, op.address, op.size, op.stack);
            break;
        case Op::Free:
            tracker.free_allocation(op.process, op.address);
            break;
        case Op::Mmap:
            tracker.add_anon_mmap(op.process, op.address, op.size, op.stack);
            break;
        case Op::Munmap:
            tracker.free_anon_mmap(op.process, op.address, op.size);
            break;
        case Op::Check:
            tracker.check_if_new_peak();
            break;
        case Op::Release:
            tracker.release_process(op.process);
            break;
        case Op::Reserve:
            tracker.add_reserved_anon_mmap(op.process, op.address, op.size);
            break;
        case Op::Open:
            tracker.protect_anon_mmap(op.process, op.address, op.size, true, op.stack);
            break;
        case Op::Close:
            tracker.protect_anon_mmap(op.process, op.address, op.size, false, 0);
            break;
        case Op::BeginRemap:
            tracker.begin_remap(op.process, op.address, op.size);
            break;
        case Op::BeginUnmap:
            tracker.begin_remap(op.process, op.address, op.size, true);
            break;
        case Op::EndRemap:
            tracker.end_remap(op.process, op.address, op.size, op.new_address, op.new_size,
                              op.grown_stack, op.old_kept);
            break;
    }
}

TEST(AllocationTracker, Scenarios) {
    // 3,000,000,000 bytes is 2861.02 MiB, which rounds to 2861 MiB, and 2861 × 1,048,576 =
    // 2,999,975,936 bytes, the big_mib below.
    const size_t big = 3000000000;  // charged as 2861 MiB
    const size_t big_mib = 2999975936;
    // Worked case for overlapping mappings: stack 0 holds 1000 to 1100 and stack 1 holds 1050 to
    // 1150, 200 in all; unmapping 1040 to 1060 first checks the peak at 200, then takes 20 from
    // the first and 10 from the second, leaving 80 and 90, 170 in all.
    const std::vector<Scenario> scenarios = {
        {"two allocations, the first removed: the peak holds both",
         {alloc(kParent, 0x1000, 100, 0), alloc(kParent, 0x2000, 50, 0), free_(kParent, 0x1000)},
         50,
         150,
         {50, 0, 0},
         {150, 0, 0}},
        {"additions alone record no peak until a check",
         {alloc(kParent, 0x1000, 100, 0), alloc(kParent, 0x2000, 50, 1)},
         150,
         0,
         {100, 50, 0},
         {}},
        {"100, removed, 80: a later check keeps the peak at 100",
         {alloc(kParent, 0x1000, 100, 0), free_(kParent, 0x1000), alloc(kParent, 0x1000, 80, 1),
          check()},
         80,
         100,
         {0, 80, 0},
         {100, 0, 0}},
        {"an equal total does not replace the peak snapshot",
         {alloc(kParent, 0x1000, 100, 0), free_(kParent, 0x1000), alloc(kParent, 0x2000, 100, 1),
          check(), free_(kParent, 0x2000)},
         0,
         100,
         {0, 0, 0},
         {100, 0, 0}},
        {"a higher total after a removal replaces the snapshot",
         {alloc(kParent, 0x1000, 100, 0), free_(kParent, 0x1000), alloc(kParent, 0x2000, 101, 1),
          check()},
         101,
         101,
         {0, 101, 0},
         {0, 101, 0}},
        {"a second allocation at a held address releases the first",
         {alloc(kParent, 0x1000, 100, 0), alloc(kParent, 0x1000, 30, 1)},
         30,
         100,
         {0, 30, 0},
         {100, 0, 0}},
        {"the same address in two processes is two allocations",
         {alloc(kParent, 0x1000, 100, 0), alloc(kChild, 0x1000, 30, 1), free_(kChild, 0x1000)},
         100,
         130,
         {100, 0, 0},
         {100, 30, 0}},
        {"freeing an unknown address or process changes nothing",
         {alloc(kParent, 0x1000, 100, 0), free_(kParent, 0x2000), free_(ProcessUid(7), 0x1000)},
         100,
         100,
         {100, 0, 0},
         {100, 0, 0}},
        {"a large allocation is charged and released in whole MiB",
         {alloc(kParent, 0x1000, big, 2), alloc(kParent, 0x2000, 10, 0), free_(kParent, 0x1000)},
         10,
         big_mib + 10,
         {10, 0, 0},
         {10, 0, big_mib}},
        {"overlapping mappings both count; unmapping the overlap takes it from both",
         {mmap_(kParent, 1000, 100, 0), mmap_(kParent, 1050, 100, 1), munmap_(kParent, 1040, 20)},
         170,
         200,
         {80, 90, 0},
         {100, 100, 0}},
        {"unmapping the middle of a mapping, then the rest",
         {mmap_(kParent, 1000, 100, 2), munmap_(kParent, 1020, 10), munmap_(kParent, 0, 5000)},
         0,
         100,
         {0, 0, 0},
         {0, 0, 100}},
        {"mappings of another process are not unmapped",
         {mmap_(kParent, 1000, 100, 0), mmap_(kChild, 1000, 100, 1), munmap_(kChild, 1000, 100)},
         100,
         200,
         {100, 0, 0},
         {100, 100, 0}},
        {"a zero-size mapping adds nothing",
         {mmap_(kParent, 1000, 0, 0), munmap_(kParent, 1000, 100)},
         0,
         0,
         {0, 0, 0},
         {}},
        {"an ended child's allocations and mappings leave the total; its peak stays",
         {alloc(kParent, 0x1000, 100, 0), alloc(kChild, 0x1000, 30, 1), mmap_(kChild, 1000, 50, 1),
          mmap_(kChild, 1020, 10, 2), release(kChild)},
         100,
         190,
         {100, 0, 0},
         {100, 80, 10}},
        {"children ending one after another do not add up in the peak",
         {alloc(kChild, 0x1000, 60, 1), release(kChild), alloc(ProcessUid(102), 0x1000, 60, 1),
          release(ProcessUid(102)), alloc(ProcessUid(103), 0x1000, 60, 2), release(ProcessUid(103)),
          check()},
         0,
         60,
         {0, 0, 0},
         {0, 60, 0}},
        {"a process id used again starts from nothing",
         {alloc(kChild, 0x1000, 60, 1), release(kChild), alloc(kChild, 0x2000, 5, 0),
          free_(kChild, 0x1000), munmap_(kChild, 0, 1 << 20)},
         5,
         60,
         {5, 0, 0},
         {0, 60, 0}},
        {"releasing process 0 or one never seen changes nothing else",
         {alloc(kParent, 0x1000, 100, 0), release(ProcessUid(0)), release(ProcessUid(7))},
         100,
         100,
         {100, 0, 0},
         {100, 0, 0}},
        {"allocations and mappings add up",
         {alloc(kParent, 0x10, 7, 0), mmap_(kParent, 1 << 20, 4096, 0), free_(kParent, 0x10)},
         4096,
         4103,
         {4096, 0, 0},
         {4103, 0, 0}},
        // Reservations and protection changes (mprotect).
        {"a reservation counts nothing; the parts made accessible count, each charged to its "
         "own stack, until made PROT_NONE again",
         {reserve(kParent, 1 << 20, size_t{1} << 36), check(), open(kParent, 1 << 20, 8192, 1),
          open(kParent, (1 << 20) + 8192, 4096, 2), close(kParent, 1 << 20, 8192)},
         4096,
         12288,
         {0, 0, 4096},
         {0, 8192, 4096}},
        {"a part opened twice counts once, and opening what is not reserved changes nothing",
         {reserve(kParent, 1000, 100), open(kParent, 1000, 100, 1), open(kParent, 1000, 100, 2),
          mmap_(kParent, 5000, 100, 0), open(kParent, 5000, 100, 2), open(kParent, 9000, 100, 2),
          check()},
         200,
         200,
         {100, 100, 0},
         {100, 100, 0}},
        {"closing and opening again; unmapping takes reserved and counted parts alike",
         {mmap_(kParent, 1000, 100, 0), close(kParent, 1000, 60), open(kParent, 1000, 20, 1),
          check(), munmap_(kParent, 1000, 100), open(kParent, 1000, 100, 2)},
         0,
         100,
         {0, 0, 0},
         {100, 0, 0}},
        {"reservations of another process are not opened",
         {reserve(kChild, 1000, 100), open(kParent, 1000, 100, 1), check()},
         0,
         0,
         {0, 0, 0},
         {}},
        // Mappings that move or change their size (mremap).
        {"grown in place: the growth is charged to the remapping's stack",
         {mmap_(kParent, 1000, 100, 0), begin_remap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 1000, 300, 1), check()},
         300,
         300,
         {100, 200, 0},
         {100, 200, 0}},
        {"grown with no stack for the growth: charged to the mapping's own",
         {mmap_(kParent, 1000, 100, 0), begin_remap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 1000, 300), check()},
         300,
         300,
         {300, 0, 0},
         {300, 0, 0}},
        {"moved and shrunk while another mapping takes the old range: both as they are",
         {mmap_(kParent, 1000, 300, 0), begin_remap(kParent, 1000, 300),
          mmap_(kParent, 1000, 200, 1), end_remap(kParent, 1000, 300, 9000, 10), check()},
         210,
         500,
         {10, 200, 0},
         {300, 200, 0}},
        {"filled, shrunk, more filled elsewhere: never more than the first at once",
         {mmap_(kParent, 1000, 300, 0), begin_remap(kParent, 1000, 300),
          end_remap(kParent, 1000, 300, 1000, 10), mmap_(kParent, 9000, 200, 1),
          munmap_(kParent, 1000, 10), munmap_(kParent, 9000, 200)},
         0,
         300,
         {0, 0, 0},
         {300, 0, 0}},
        {"a failed remapping leaves the mapping where it was",
         {mmap_(kParent, 1000, 100, 0), begin_remap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 1000, 100), munmap_(kParent, 1000, 100)},
         0,
         100,
         {0, 0, 0},
         {100, 0, 0}},
        {"a mapping the tracker does not hold stays untracked when it moves and grows",
         {begin_remap(kParent, 1000, 100), end_remap(kParent, 1000, 100, 5000, 300, 1), check()},
         0,
         0,
         {0, 0, 0},
         {}},
        {"a moved reservation stays one, its growth too, until opened",
         {reserve(kParent, 1000, 100), begin_remap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 5000, 300, 1), check(), open(kParent, 1000, 100, 1),
          open(kParent, 5000, 300, 2), check()},
         300,
         300,
         {0, 0, 300},
         {0, 0, 300}},
        {"the old range kept (MREMAP_DONTUNMAP): both ranges count",
         {mmap_(kParent, 1000, 100, 0), begin_remap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 5000, 100, std::nullopt, true), check(),
          munmap_(kParent, 1000, 100)},
         100,
         200,
         {100, 0, 0},
         {200, 0, 0}},
        {"a remapping begun twice moves once",
         {mmap_(kParent, 1000, 100, 0), begin_remap(kParent, 1000, 100),
          begin_remap(kParent, 1000, 100), end_remap(kParent, 1000, 100, 5000, 100),
          munmap_(kParent, 1000, 100), check()},
         100,
         100,
         {100, 0, 0},
         {100, 0, 0}},
        // Calls that may unmap a range (munmap, a fixed mmap over it).
        {"an unmapping leaves the count before the call: a mapping made there meanwhile by "
         "another thread never counts beside it",
         {mmap_(kParent, 1000, 100, 0), begin_unmap(kParent, 1000, 100),
          mmap_(kParent, 1000, 100, 1), end_remap(kParent, 1000, 100, 1000, 0), check()},
         100,
         100,
         {0, 100, 0},
         {100, 0, 0}},
        {"a failed unmapping leaves the mapping counted where it was",
         {mmap_(kParent, 1000, 100, 0), begin_unmap(kParent, 1000, 100),
          end_remap(kParent, 1000, 100, 1000, 100), mmap_(kParent, 5000, 50, 1), check(),
          munmap_(kParent, 1000, 100)},
         50,
         150,
         {0, 50, 0},
         {100, 50, 0}},
        {"a failed unmapping of part of a mapping and of a reservation: both as they were",
         {mmap_(kParent, 1000, 100, 0), reserve(kParent, 1100, 100),
          begin_unmap(kParent, 1050, 100), end_remap(kParent, 1050, 100, 1050, 100),
          open(kParent, 1100, 100, 1), check()},
         200,
         200,
         {100, 100, 0},
         {100, 100, 0}},
        {"an unmapping begun twice at one address counts its mapping once",
         {mmap_(kParent, 1000, 100, 0), begin_unmap(kParent, 1000, 100),
          begin_unmap(kParent, 1000, 100), end_remap(kParent, 1000, 100, 1000, 100), check()},
         100,
         100,
         {100, 0, 0},
         {100, 0, 0}},
        {"an ended child's mapping in the middle of an unmapping leaves the total once",
         {mmap_(kChild, 1000, 100, 0), begin_unmap(kChild, 1000, 100), release(kChild),
          end_remap(kChild, 1000, 100, 1000, 100), check()},
         0,
         100,
         {0, 0, 0},
         {100, 0, 0}},
        {"an ended child's mapping in the middle of a move leaves the total",
         {mmap_(kChild, 1000, 100, 0), reserve(kChild, 9000, 100), begin_remap(kChild, 1000, 100),
          release(kChild), end_remap(kChild, 1000, 100, 5000, 100), open(kChild, 9000, 100, 1),
          check()},
         0,
         100,
         {0, 0, 0},
         {100, 0, 0}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        AllocationTracker tracker = new_tracker();
        // Interns three one-function stacks so they get ids 0, 1 and 2, the indexes scenarios use;
        // this sets the size of every usage vector to three.
        for (uint64_t f : {1, 2, 3}) {
            tracker.get_callstack_id(stack_of({f}));
        }
        // Operations run in order, so each scenario's expected totals hold only for the whole
        // sequence.
        for (const Op& op : s.ops) {
            run(tracker, op);
            // The peak is only required to cover the current total after a peak check, which
            // additions do not run.
            if (op.checks_peak()) tracker.validate();
        }
        // The totals and the per-stack lists are both compared, since a correct total can hide
        // bytes charged to the wrong stack.
        EXPECT_EQ(tracker.get_current_allocated_bytes(), s.current);
        EXPECT_EQ(tracker.get_peak_allocated_bytes(), s.peak);
        EXPECT_EQ(as_vector(tracker.current_memory_usage()), s.current_usage);
        EXPECT_EQ(as_vector(tracker.peak_memory_usage()), s.peak_usage);
    }
}

// Sizes below 2^31 are stored exactly; from 2^31 up, the top bit is set and the rest holds whole
// MiB rounded half up, so 2^31 becomes 0x80000000 | 2048 and 3,000,000,000 becomes 2861 MiB.
TEST(TrackedAllocation, SizeEncoding) {
    const size_t two_31 = size_t{1} << 31;
    const size_t mib = size_t{1} << 20;
    struct Case {
        size_t size;
        uint32_t compressed;
        size_t decoded;
    };
    // The largest record, 0xffffffff, holds 2^31 - 1 MiB, which is 2^51 - 2^20 bytes; any size
    // that would round above it, SIZE_MAX included, decodes to that value.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {1, 1, 1},
        {two_31 - 1, 0x7fffffff, two_31 - 1},
        {two_31, 0x80000000u | 2048, two_31},
        {two_31 + mib / 2 - 1, 0x80000000u | 2048, two_31},    // below the half: down
        {two_31 + mib / 2, 0x80000000u | 2049, two_31 + mib},  // an exact half: up
        {3000000000, 0x80000000u | 2861, 2999975936},
        // The largest sizes that still round to a MiB count below 2^31.
        {(size_t{1} << 51) - mib / 2 - 1, 0xffffffffu, (size_t{1} << 51) - mib},
        // Sizes beyond the record keep the largest size it holds.
        {(size_t{1} << 51) - mib / 2, 0xffffffffu, (size_t{1} << 51) - mib},
        {SIZE_MAX, 0xffffffffu, (size_t{1} << 51) - mib},
    };
    for (const Case& c : cases) {
        // The stack id 9 must come back unchanged beside the compressed size in every case.
        TrackedAllocation a(9, c.size);
        EXPECT_EQ(a.compressed_size(), c.compressed) << c.size;
        EXPECT_EQ(a.size(), c.decoded) << c.size;
        EXPECT_EQ(a.callstack_id(), 9u);
    }
}

// A fresh tracker holds one empty allocation map and one empty mapping map, both for
// ProcessUid(0), and validates with zero totals.
TEST(AllocationTracker, NewAndResetTrackersAreEmpty) {
    AllocationTracker tracker = new_tracker();
    tracker.validate();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
    ASSERT_EQ(tracker.current_allocations().size(), 1u);
    EXPECT_EQ(tracker.current_allocations().begin()->first, ProcessUid(0));
    ASSERT_EQ(tracker.current_anon_mmaps().size(), 1u);

    const uint32_t a = tracker.get_callstack_id(stack_of({1}));
    const uint32_t b = tracker.get_callstack_id(stack_of({2}));
    tracker.add_allocation(kParent, 0x10, 100, a);
    tracker.add_anon_mmap(kChild, 4096, 8192, b);
    tracker.add_reserved_anon_mmap(kChild, 1 << 20, 4096);
    tracker.add_anon_mmap(kChild, 1 << 21, 4096, b);
    tracker.begin_remap(kChild, 1 << 21, 4096);
    tracker.free_allocation(kParent, 0x10);
    // 100 + 8192 + 4096: the reservation adds nothing and the begun remapping leaves its mapping
    // counted, and free_allocation checks the peak before it removes the 100 bytes.
    ASSERT_EQ(tracker.get_peak_allocated_bytes(), 12388u);

    tracker.reset();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
    // After reset the allocation maps are empty, while the mapping maps keep one empty entry for
    // ProcessUid(0).
    EXPECT_TRUE(tracker.current_allocations().empty());
    ASSERT_EQ(tracker.current_anon_mmaps().size(), 1u);
    EXPECT_EQ(tracker.current_anon_mmaps().begin()->first, ProcessUid(0));
    EXPECT_TRUE(tracker.current_anon_mmaps().begin()->second.empty());
    // Two entries, one for each of the stacks interned so far, both zero; the peak list is empty
    // because no peak was recorded since the reset.
    EXPECT_EQ(as_vector(tracker.current_memory_usage()), (std::vector<size_t>{0, 0}));
    EXPECT_TRUE(tracker.peak_memory_usage().empty());

    // Ids survive the reset, and the old mapping is gone: unmapping it releases nothing.
    EXPECT_EQ(tracker.get_callstack_id(stack_of({2})), b);
    // Ids 0 and 1 are still taken after the reset, so the next new stack gets 2.
    EXPECT_EQ(tracker.get_callstack_id(stack_of({3})), 2u);
    tracker.free_anon_mmap(kChild, 4096, 8192);
    // Neither does the old reservation open, nor the old move end anywhere.
    tracker.protect_anon_mmap(kChild, 1 << 20, 4096, true, b);
    tracker.end_remap(kChild, 1 << 21, 4096, 1 << 22, 4096, std::nullopt, false);
    // Only this allocation counts: the unmapping, opening and remap end above found nothing left
    // from before the reset.
    tracker.add_allocation(kParent, 0x10, 5, b);
    tracker.check_if_new_peak();
    tracker.validate();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 5u);
}

// Ids are dense, start at 0 and follow the order of first request, including the empty stack;
// asking again in reverse order returns the same ids.
TEST(AllocationTracker, InterningGivesDenseStableIds) {
    AllocationTracker tracker = new_tracker();
    // The first and last entries differ only in how the line of function 1 is given (line number
    // or bytecode index), and they must get different ids.
    const std::vector<Callstack> stacks = {
        Callstack(),
        stack_of({1}),
        stack_of({1, 2}),
        stack_of({2, 1}),
        Callstack::from_vec({CallSiteId(FunctionId(1), LineNumberInfo::BytecodeIndex(1))}),
    };
    for (size_t i = 0; i < stacks.size(); ++i) {
        EXPECT_EQ(tracker.get_callstack_id(stacks[i]), i);
    }
    for (size_t i = stacks.size(); i-- > 0;) {
        EXPECT_EQ(tracker.get_callstack_id(stacks[i]), i);
    }
    // Each interned stack has its own entry in the usage list, even one that holds no bytes.
    EXPECT_EQ(tracker.current_memory_usage().size(), stacks.size());
    // The reverse map is indexed by id and points back to the interned stack.
    const auto reverse = tracker.interner().get_reverse_map();
    ASSERT_EQ(reverse.size(), stacks.size());
    for (size_t i = 0; i < stacks.size(); ++i) {
        ASSERT_NE(reverse[i], nullptr);
        EXPECT_EQ(*reverse[i], stacks[i]);
    }
}

TEST(AllocationTracker, UnknownCallstackIdPanicsAndChangesNothing) {
    AllocationTracker tracker = new_tracker();
    const uint32_t id = tracker.get_callstack_id(stack_of({1}));
    tracker.add_allocation(kParent, 0x10, 100, id);
    // The current hook is saved and replaced by one that does nothing, so the two expected panics
    // stay quiet; the saved hook is put back afterwards.
    PanicHook hook = take_panic_hook();
    set_panic_hook([](const PanicInfo&) {});
    // Same address as the live 100-byte allocation: the panic must leave that allocation in place
    // rather than release it first.
    EXPECT_THROW(tracker.add_allocation(kParent, 0x10, 5, id + 1), Panic);
    EXPECT_THROW(tracker.add_anon_mmap(kParent, 4096, 5, id + 1), Panic);
    set_panic_hook(std::move(hook));
    tracker.check_if_new_peak();
    tracker.validate();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 100u);
    // The record at 0x10 still carries the first stack id and all 100 bytes.
    EXPECT_EQ(tracker.current_allocations().at(kParent).at(0x10), TrackedAllocation(id, 100));
}

// Function names go through the tracker's own store; function 3 gets a stack but no name and no
// bytes.
TEST(AllocationTracker, CombineCallstacks) {
    auto locations = std::make_unique<FakeLocations>();
    std::shared_ptr<int> readers_made = locations->readers_made();
    AllocationTracker tracker(std::move(locations));
    tracker.functions().add_function(FunctionId(1), "a.py", "f");
    tracker.functions().add_function(FunctionId(2), "b.py", "g");
    const uint32_t one = tracker.get_callstack_id(stack_of({1}));
    const uint32_t two = tracker.get_callstack_id(stack_of({2}));
    tracker.get_callstack_id(stack_of({3}));  // holds nothing: not reported

    tracker.add_allocation(kParent, 0x10, 100, one);
    tracker.add_anon_mmap(kParent, 4096, 50, two);

    // No removal so far: the peak flag still reports the current stacks, since it checks first.
    IdentityCleaner cleaner;
    // With the peak flag set, combine_callstacks checks the peak first, so the 150 bytes become
    // the peak even though no removal ran a check.
    auto at_peak = tracker.combine_callstacks(true, &cleaner);
    EXPECT_EQ(by_first_function(at_peak), (std::map<uint64_t, size_t>{{1, 100}, {2, 50}}));
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 150u);

    // After the free, current stacks show only the mapping, while the peak still shows both stacks
    // at the sizes they had.
    tracker.free_allocation(kParent, 0x10);
    EXPECT_EQ(by_first_function(tracker.combine_callstacks(false, &cleaner)),
              (std::map<uint64_t, size_t>{{2, 50}}));
    EXPECT_EQ(by_first_function(tracker.combine_callstacks(true, &cleaner)),
              (std::map<uint64_t, size_t>{{1, 100}, {2, 50}}));

    // The callable is independent of the tracker: later changes, including new function names,
    // do not show, and the reader is made only when it is called.
    tracker.functions().add_function(FunctionId(1), "changed.py", "changed");
    // Neither the later name change nor the reset may reach at_peak, and no reader has been made
    // yet.
    tracker.reset();
    EXPECT_EQ(*readers_made, 0);
    // Calling the result makes the reader from the names as they were at the combine call: "f" in
    // a.py, not "changed".
    auto input = std::move(at_peak)();
    EXPECT_EQ(*readers_made, 1);
    // The input refers to the same cleaner object that was passed in, not a copy.
    EXPECT_EQ(&input.cleaner(), &cleaner);
    std::vector<std::string> lines;
    const python::linecache::LineCacher source_lines;
    for (std::string line : input.to_lines(false, source_lines)) {
        lines.push_back(std::move(line));
    }
    // Sorted before comparing so the check does not depend on the order in which stacks are given.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a.py:1 (f) 100", "b.py:2 (g) 50"}));

    // After the reset, with no new peak, the peak yields no stacks.
    EXPECT_TRUE(tracker.combine_callstacks(true, &cleaner).counts().empty());
    // After the reset the peak list is empty until a check; this combine with the peak flag checks
    // first, so the single byte becomes the peak and is reported.
    tracker.add_allocation(kParent, 0x10, 1, one);
    EXPECT_EQ(by_first_function(tracker.combine_callstacks(true, IdentityCleaner())),
              (std::map<uint64_t, size_t>{{1, 1}}));
}

// 16,384 stacks of one 4 KiB page each: the filter keeps 10,000 of them, and what it leaves out
// is reported with them, so that the stacks drawn and the rest add up to the peak.
TEST(AllocationTracker, CombineCallstacksReportsWhatTheFilterLeftOut) {
    AllocationTracker tracker = new_tracker();
    constexpr size_t kStacks = 16384;
    constexpr size_t kPage = 4096;
    for (size_t i = 0; i < kStacks; ++i) {
        // Each small stack holds one page at its own address, so every one of them has the same
        // size and any of them may be left out.
        const uint32_t id = tracker.get_callstack_id(stack_of({1000 + i}));
        tracker.add_anon_mmap(kParent, 0x100000 + i * kPage, kPage, id);
    }
    // A big stack and one that holds nothing: neither is left out.
    tracker.add_anon_mmap(kParent, 0x10000000, 100 * kPage,
                          tracker.get_callstack_id(stack_of({1})));
    tracker.get_callstack_id(stack_of({2}));

    IdentityCleaner cleaner;
    auto at_peak = tracker.combine_callstacks(true, &cleaner);
    // 16,385 stacks hold bytes (16,384 pages plus the big one); 10,000 are kept, the big one among
    // them, and the stack with nothing is neither kept nor counted as left out.
    EXPECT_EQ(at_peak.counts().size(), 10000u);
    EXPECT_EQ(by_first_function(at_peak).at(1), 100 * kPage);
    // Left out are 16,385 - 10,000 = 6,385 stacks of one page each, 6,385 × 4096 bytes.
    EXPECT_EQ(at_peak.left_out(),
              (memory::LeftOut{kStacks + 1 - 10000, (kStacks + 1 - 10000) * kPage}));
    size_t drawn = 0;
    for (const auto& [stack, bytes] : at_peak.counts()) drawn += bytes;
    EXPECT_EQ(drawn + at_peak.left_out().bytes, tracker.get_peak_allocated_bytes());
    // The peak is 16,384 single pages plus 100 pages for the big stack.
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), (kStacks + 100) * kPage);

    // Few stacks: nothing is left out.
    AllocationTracker small = new_tracker();
    small.add_anon_mmap(kParent, 0x1000, kPage, small.get_callstack_id(stack_of({1})));
    // A default LeftOut means no stacks and no bytes left out.
    EXPECT_EQ(small.combine_callstacks(true, &cleaner).left_out(), memory::LeftOut{});
}

// Random allocations and frees in three processes against a plain model of the peak rule; the
// peak snapshot must never see writes made after it was taken.
TEST(AllocationTracker, RandomOperationsMatchModel) {
    // A fixed seed makes each run draw the same 20,000 operations, so a failing step number
    // repeats.
    std::mt19937_64 rng(7);
    AllocationTracker tracker = new_tracker();
    const size_t stacks = 200;
    for (uint64_t f = 0; f < stacks; ++f) {
        tracker.get_callstack_id(stack_of({f, f + 1}));
    }
    // The model keys live allocations by process value and address and keeps each one's stack and
    // charged size, the size the tracker rounds to.
    std::map<std::pair<uint32_t, uintptr_t>, std::pair<uint32_t, size_t>> live;
    std::vector<size_t> usage(stacks, 0), peak_usage;
    size_t current = 0, peak = 0;
    // The peak rule being modelled: only a strictly larger total replaces the peak and its
    // per-stack snapshot, so an equal total keeps the older snapshot.
    auto model_check = [&] {
        if (current > peak) {
            peak = current;
            peak_usage = usage;
        }
    };
    for (int step = 0; step < 20000; ++step) {
        // Process 0 is among the three drawn, alongside 1 and 2.
        const ProcessUid process(static_cast<uint32_t>(rng() % 3));
        const uintptr_t address = (rng() % 500) * 16;
        const auto key = std::make_pair(process.value, address);
        // Draws 0 to 4 add (half the operations), 5 to 8 free, and 9 runs an explicit peak check.
        const uint64_t op = rng() % 10;
        if (op < 5) {
            const uint32_t stack = static_cast<uint32_t>(rng() % stacks);
            // One add in four is at least 2^31 bytes, so MiB rounding is exercised as often as
            // exact sizes.
            const size_t size =
                rng() % 4 == 0 ? (size_t{1} << 31) + rng() % (size_t{1} << 33) : rng() % 100000;
            const size_t charged = TrackedAllocation(stack, size).size();
            tracker.add_allocation(process, address, size, stack);
            // Adding at a held address first checks the peak, then drops the old allocation before
            // the new one counts, as the tracker does when it releases the earlier allocation.
            if (auto it = live.find(key); it != live.end()) {
                model_check();
                current -= it->second.second;
                usage[it->second.first] -= it->second.second;
            }
            live[key] = {stack, charged};
            current += charged;
            usage[stack] += charged;
        } else if (op < 9) {
            tracker.free_allocation(process, address);
            // The check runs on every free, including one at an address that holds nothing.
            model_check();
            if (auto it = live.find(key); it != live.end()) {
                current -= it->second.second;
                usage[it->second.first] -= it->second.second;
                live.erase(it);
            }
        } else {
            tracker.check_if_new_peak();
            model_check();
        }
        ASSERT_EQ(tracker.get_current_allocated_bytes(), current) << step;
        ASSERT_EQ(tracker.get_peak_allocated_bytes(), peak) << step;
        // Whole per-stack lists are compared every 500 steps; validate is skipped when additions
        // have pushed the current total above a peak no check has raised yet.
        if (step % 500 == 0) {
            if (peak >= current) {
                tracker.validate();
            }
            ASSERT_EQ(as_vector(tracker.current_memory_usage()), usage);
            ASSERT_EQ(as_vector(tracker.peak_memory_usage()), peak_usage);
        }
    }
}

TEST(ProcessUid, WireAndDebugText) {
    std::vector<uint8_t> bytes;
    wire::Writer out(bytes);
    ProcessUid(1234).encode(out);
    // Four bytes, least significant first: 1234 is 0x04d2.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xd2, 0x04, 0, 0}));
    wire::Reader in(bytes);
    auto decoded = ProcessUid::decode(in);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, ProcessUid(1234));
    EXPECT_EQ(fmt::format("{}", ProcessUid(1234)), "ProcessUid(1234)");
    EXPECT_LT(ProcessUid(2), ProcessUid(10));
    // Three bytes are too few for a ProcessUid, so decoding must fail instead of reading past the
    // end.
    wire::Reader short_input(std::span<const uint8_t>(bytes).first(3));
    EXPECT_FALSE(ProcessUid::decode(short_input).has_value());
}

}  // namespace
}  // namespace quorvex::memory
