#pragma once

// The memory profiler's bookkeeping: every sampled heap allocation and every anonymous mapping of
// every profiled process, each charged to an interned call stack; the total of tracked bytes, the
// bytes per call stack, and a snapshot of the bytes per call stack taken at the highest total
// seen so far (the peak). The state thread owns the one tracker of a process tree and runs every
// operation on it, so the tracker has no lock.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/callstack.h"
#include "memory/flamegraph_input.h"
#include "memory/rangemap.h"
#include "util/error.h"
#include "util/hashmap.h"
#include "util/persistent_vector.h"
#include "util/wire.h"

namespace quorvex::memory {

// The operating-system process id of the process that sent a command. A different type from the
// 64-bit process id of the performance samples.
struct ProcessUid {
    uint32_t value = 0;

    constexpr ProcessUid() = default;
    constexpr explicit ProcessUid(uint32_t v) : value(v) {}

    friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;

    void encode(wire::Writer& out) const { out.u32(value); }
    static Result<ProcessUid> decode(wire::Reader& in);
};

// "ProcessUid(1234)".
std::string debug_text(ProcessUid pid);

// The record kept per live sampled allocation: the call stack that made it and its size, exact
// below 2^31 bytes and otherwise in whole MiB (rounded to the nearest, a half upwards) with the
// top bit set. Whatever the tracker adds for an allocation and later subtracts for it is the
// decoded size, so both sides agree.
class TrackedAllocation {
  public:
    static constexpr uint32_t kLargeFlag = uint32_t{1} << 31;

    constexpr TrackedAllocation() = default;
    constexpr TrackedAllocation(uint32_t callstack_id, size_t size)
        : callstack_id_(callstack_id), compressed_size_(compress(size)) {}

    constexpr uint32_t callstack_id() const { return callstack_id_; }
    constexpr uint32_t compressed_size() const { return compressed_size_; }

    // The decoded size in bytes.
    constexpr size_t size() const {
        if (compressed_size_ < kLargeFlag) {
            return compressed_size_;
        }
        return static_cast<size_t>(compressed_size_ - kLargeFlag) << 20;
    }

    // Sizes from 2^51 - 2^19 bytes on do not fit: they are stored as the largest size that does,
    // (2^31 - 1) MiB. No allocation the C library grants comes near.
    static constexpr uint32_t compress(size_t size) {
        if (size < kLargeFlag) {
            return static_cast<uint32_t>(size);
        }
        // (size + 2^19) >> 20 without the addition, which could overflow.
        size_t mib = (size >> 20) + ((size >> 19) & 1);
        if (mib > kLargeFlag - 1) {
            mib = kLargeFlag - 1;
        }
        return static_cast<uint32_t>(mib) | kLargeFlag;
    }

    friend constexpr bool operator==(const TrackedAllocation&, const TrackedAllocation&) = default;

  private:
    uint32_t callstack_id_ = 0;
    uint32_t compressed_size_ = 0;
};
static_assert(sizeof(TrackedAllocation) == 8);

// Gives each distinct call stack a dense 32-bit id, starting at 0. Ids are never taken back.
class CallstackInterner {
  public:
    static constexpr uint32_t kLastId = UINT32_MAX;

    // The stack's id and whether this call gave it. The next id saturates at kLastId: once every
    // id below it is given, all further new stacks share kLastId (their bytes are charged
    // together), and only the first of them is reported as new.
    std::pair<uint32_t, bool> get_or_insert_id(const Callstack& stack);

    // Id -> stack, for every id given (for a shared last id, one of the stacks that got it).
    // The pointers stay valid while the interner lives and is not changed.
    std::vector<const Callstack*> get_reverse_map() const;

    // How many distinct ids have been given.
    size_t ids_given() const { return ids_given_; }

  private:
    util::HashMap<Callstack, uint32_t> ids_ = util::new_hashmap<Callstack, uint32_t>();
    uint32_t next_id_ = 0;
    size_t ids_given_ = 0;
};

// The function-locations store that the tracker keeps: function id -> (file name, function
// name), filled by the register-function command. Snapshots are constant-time so that a report
// can take all names while the store goes on growing.
class WriteFunctionLocations {
  public:
    virtual ~WriteFunctionLocations() = default;

    // Stores (filename, function) under id, replacing any earlier pair.
    virtual void add_function(FunctionId id, std::string filename, std::string function) = 0;

    // A copy sharing the contents, in constant time; later additions to either copy do not show
    // in the other.
    virtual std::unique_ptr<WriteFunctionLocations> cheap_clone() const = 0;

    // Turns this value into the reader a report uses; it may ask the notebook shell for display
    // names, with the interpreter lock held. Consumes the value.
    virtual std::unique_ptr<ReadFunctionLocations> to_reader() && = 0;
};

// The flame-graph input that combine_callstacks prepares: bytes per useful call stack.
using CallstackCounts = util::HashMap<Callstack, size_t>;

// The useful call stacks with their bytes, and what the filter left out of them: together they
// hold every byte of the usage they were taken from.
struct UsefulCallstacks {
    CallstackCounts counts;
    memory::LeftOut left_out;
};

// What combine_callstacks returns: a callable, to be called once, that owns the counts, a
// snapshot of the function locations and the cleaner, and does not refer to the tracker. Calling
// it turns the snapshot into a reader and yields the flame-graph input.
template <class Cleaner>
class CombinedCallstacks {
  public:
    using Output = memory::FlamegraphCallstacks<CallstackCounts,
                                                std::unique_ptr<ReadFunctionLocations>, Cleaner>;

    CombinedCallstacks(UsefulCallstacks useful, std::unique_ptr<WriteFunctionLocations> functions,
                       Cleaner cleaner)
        : counts_(std::move(useful.counts)),
          left_out_(useful.left_out),
          functions_(std::move(functions)),
          cleaner_(std::move(cleaner)) {}

    Output operator()() && {
        QUORVEX_ASSERT(functions_ != nullptr, "combined call stacks were already used");
        std::unique_ptr<WriteFunctionLocations> functions = std::move(functions_);
        std::unique_ptr<ReadFunctionLocations> reader = std::move(*functions).to_reader();
        return Output(std::move(counts_), std::move(reader), std::move(cleaner_), left_out_);
    }

    const CallstackCounts& counts() const { return counts_; }
    const memory::LeftOut& left_out() const { return left_out_; }

  private:
    CallstackCounts counts_;
    memory::LeftOut left_out_;
    std::unique_ptr<WriteFunctionLocations> functions_;
    Cleaner cleaner_;
};

class AllocationTracker {
  public:
    // Both usage vectors stay on the state thread (a report copies what it needs out of them),
    // so their nodes use plain holder counts: a peak snapshot then costs no atomic operations.
    using Usage = PersistentVector<size_t, ThreadConfinedRefCount>;
    using Allocations = util::HashMap<uintptr_t, TrackedAllocation>;
    using Mappings = memory::RangeMap<uint32_t>;

    // An empty tracker: totals 0, no call stacks, and an empty entry for process 0 in both
    // per-process maps. `functions` must not be null.
    explicit AllocationTracker(std::unique_ptr<WriteFunctionLocations> functions);

    AllocationTracker(const AllocationTracker&) = delete;
    AllocationTracker& operator=(const AllocationTracker&) = delete;

    size_t get_current_allocated_bytes() const { return current_allocated_bytes_; }
    size_t get_peak_allocated_bytes() const { return peak_allocated_bytes_; }

    // If the current total is strictly above the recorded peak, records it as the peak together
    // with a constant-time snapshot of the bytes per call stack. Runs before every removal; call
    // it before reading the peak.
    void check_if_new_peak();

    // The call stack's id, interning it (with a zero usage entry) on first sight.
    uint32_t get_callstack_id(const Callstack& stack);

    // Records a sampled allocation, charged with its decoded size (the sample weight). An
    // allocation already held at the address is released first, as free_allocation does. An id
    // that get_callstack_id never gave is a broken invariant (panics, changing nothing).
    void add_allocation(ProcessUid process, uintptr_t address, size_t size, uint32_t callstack_id);

    // Forgets the allocation at the address, if one is held; after a peak check.
    void free_allocation(ProcessUid process, uintptr_t address);

    // Records an anonymous mapping of `size` bytes at `address`. Ranges may overlap; each counts
    // on its own.
    void add_anon_mmap(ProcessUid process, uintptr_t address, size_t size, uint32_t callstack_id);

    // Forgets the parts of the process's mappings within [address, address + size), reserved
    // ones included; after a peak check.
    void free_anon_mmap(ProcessUid process, uintptr_t address, size_t size);

    // Records an anonymous mapping that nothing can use yet (mapped PROT_NONE): it holds its
    // range and counts nothing until a part of it is made accessible.
    void add_reserved_anon_mmap(ProcessUid process, uintptr_t address, size_t size);

    // The protection of [address, address + size) changed. Made accessible: the reserved parts
    // of it count from now on, charged to the call stack; made inaccessible (PROT_NONE): the
    // counted parts of it stop counting (after a peak check) and are held as reserved. Parts the
    // tracker does not hold stay as they are.
    void protect_anon_mmap(ProcessUid process, uintptr_t address, size_t size, bool accessible,
                           uint32_t callstack_id);

    // A mapping is about to move or change its size (mremap): what the process holds in
    // [address, address + size) is set aside, still counted, until end_remap says where it went.
    // `unmapping`: the call may unmap the range instead (munmap, a fixed mmap over it): what is
    // set aside leaves the count now (after a peak check), as if the call had succeeded, so that
    // another mapping made in the range once the kernel has freed it never counts beside it;
    // end_remap then says whether the range is gone (a new size of 0) or still there (the old
    // range again, where it counts again).
    void begin_remap(ProcessUid process, uintptr_t address, size_t size, bool unmapping = false);

    // Where the mapping set aside at old_address went: it is now [new_address, new_address +
    // new_size) (the same range when the call failed; nothing, a size of 0, when it was
    // unmapped). The parts set aside move with it and keep their call stacks; what a shrink cuts
    // off leaves the count (after a peak check); what a growth adds is of the kind of the part
    // that ended the old range (counted, charged to `grown_callstack_id` or else to that part's
    // call stack, or reserved), or nothing when that part was not tracked. `old_kept`: the old
    // range stays mapped too (MREMAP_DONTUNMAP), so its parts return to their place as well, as it
    // is. Nothing happens without a begin_remap.
    void end_remap(ProcessUid process, uintptr_t old_address, size_t old_size,
                   uintptr_t new_address, size_t new_size,
                   std::optional<uint32_t> grown_callstack_id, bool old_kept);

    // Forgets every allocation and mapping the process still holds, after a peak check: the
    // process has ended (or its image was replaced), so what it held leaves the current total,
    // while a peak reached while it held it stays recorded. A later process with the same id
    // starts from nothing. Process 0 (no real process) keeps its empty entries.
    void release_process(ProcessUid process);

    // The useful call stacks with their bytes, at the peak (after a peak check) or now, what
    // the filter left out of them, and a snapshot of the function locations; see
    // CombinedCallstacks. `Cleaner` is a memory::CallstackCleaner held by value
    // or through a pointer.
    template <class Cleaner>
    CombinedCallstacks<Cleaner> combine_callstacks(bool peak, Cleaner cleaner) {
        return CombinedCallstacks<Cleaner>(useful_callstacks(peak), functions_->cheap_clone(),
                                           std::move(cleaner));
    }

    // Forgets everything of the previous job: allocations, mappings, usage (keeping one zero
    // entry per interned call stack), the peak and both totals. Call-stack ids and function
    // locations carry over.
    void reset();

    // Checks the invariants: the peak total is at least the current one; the records, the usage
    // vector and the current total agree; the peak snapshot adds up to the peak total. Additions
    // run no peak check, so the first holds only after a peak check or a removal (reset ends with
    // one). Only in the build with internal assertions; elsewhere it does nothing.
    void validate() const;

    WriteFunctionLocations& functions() { return *functions_; }
    const WriteFunctionLocations& functions() const { return *functions_; }
    const CallstackInterner& interner() const { return interner_; }
    const Usage& current_memory_usage() const { return current_memory_usage_; }
    const Usage& peak_memory_usage() const { return peak_memory_usage_; }
    const std::map<ProcessUid, Allocations>& current_allocations() const {
        return current_allocations_;
    }
    const std::map<ProcessUid, Mappings>& current_anon_mmaps() const { return current_anon_mmaps_; }
    // The mappings that count nothing (PROT_NONE), per process.
    const std::map<ProcessUid, Mappings>& reserved_anon_mmaps() const {
        return reserved_anon_mmaps_;
    }

  private:
    struct MovingPart;
    // Puts a part back into the counted or the reserved ranges (no bytes change).
    void put_in_place(ProcessUid process, const MovingPart& part);
    void check_callstack_id(uint32_t callstack_id) const;
    void add_bytes(uint32_t callstack_id, size_t amount);
    void subtract_bytes(uint32_t callstack_id, size_t amount);
    UsefulCallstacks useful_callstacks(bool peak);

    Usage current_memory_usage_;
    Usage peak_memory_usage_;
    std::unique_ptr<WriteFunctionLocations> functions_;
    CallstackInterner interner_;
    std::map<ProcessUid, Allocations> current_allocations_;
    std::map<ProcessUid, Mappings> current_anon_mmaps_;
    std::map<ProcessUid, Mappings> reserved_anon_mmaps_;
    // A part of a mapping set aside between begin_remap and end_remap: counted or reserved, and
    // for an unmapping, out of the count while it is set aside.
    struct MovingPart {
        memory::Range range;
        uint32_t callstack_id;
        bool counted;
        bool uncounted;
    };
    // The mappings in the middle of a move, per process, each under its old address.
    std::map<ProcessUid, std::map<uintptr_t, std::vector<MovingPart>>> moving_anon_mmaps_;
    size_t current_allocated_bytes_ = 0;
    size_t peak_allocated_bytes_ = 0;
};

}  // namespace quorvex::memory

template <>
struct fmt::formatter<quorvex::memory::ProcessUid> : fmt::formatter<std::string> {
    auto format(quorvex::memory::ProcessUid v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
