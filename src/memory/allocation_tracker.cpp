/*
 * Keeps per-process accounts of live heap blocks and anonymous mappings and charges each byte to
 * an interned call stack id, with one usage slot per id. It also keeps a running total and a copy
 * of the per-stack usage taken at the highest total seen. Heap blocks sit in a hashmap by address.
 * Mapped memory is split into counted ranges and reserved ranges that count nothing, and
 * protect_anon_mmap moves pieces between the two. A remap takes two calls: begin_remap sets the
 * old range's parts aside, and end_remap puts them back at the new address and adjusts the counts.
 * Removals check for a new peak before they subtract.
 */
#include "memory/allocation_tracker.h"

#include <limits>

#include "util/checked.h"
#include "util/panic.h"

namespace quorvex::memory {

// A process id is read as one u32; a failed read returns its error.
Result<ProcessUid> ProcessUid::decode(wire::Reader& in) {
    return ProcessUid(QUORVEX_TRY(in.u32()));
}

std::string debug_text(ProcessUid pid) { return fmt::format("ProcessUid({})", pid.value); }

// A known stack keeps its id. A new stack takes next_id_, which stops advancing at kLastId, so
// once ids run out every further new stack shares kLastId. fresh is true only the first time an id
// is handed out, so ids_given_ counts distinct ids, not stacks: after the first stack takes
// kLastId, the next new stack gets kLastId with fresh false.
std::pair<uint32_t, bool> CallstackInterner::get_or_insert_id(const Callstack& stack) {
    if (auto it = ids_.find(stack); it != ids_.end()) {
        return {it->second, false};
    }
    const uint32_t id = next_id_;
    const bool fresh = ids_given_ <= id;
    ids_.emplace(stack, id);
    if (next_id_ != kLastId) {
        ++next_id_;
    }
    if (fresh) {
        ++ids_given_;
    }
    return {id, fresh};
}

// The map is indexed by id. When several stacks share the last id, the first one met while walking
// ids_ stands for it.
std::vector<const Callstack*> CallstackInterner::get_reverse_map() const {
    std::vector<const Callstack*> reverse(ids_given_, nullptr);
    for (const auto& [stack, id] : ids_) {
        if (reverse[id] == nullptr) {
            reverse[id] = &stack;
        }
    }
    return reverse;
}

AllocationTracker::AllocationTracker(std::unique_ptr<WriteFunctionLocations> functions)
    : functions_(std::move(functions)) {
    QUORVEX_ASSERT(functions_ != nullptr, "the tracker needs a function-locations store");
    // Process 0 starts with empty entries; reset and release_process keep this.
    current_allocations_.emplace(ProcessUid(0), util::new_hashmap<uintptr_t, TrackedAllocation>());
    current_anon_mmaps_.emplace(ProcessUid(0), Mappings());
}

// The whole per-stack vector is copied, so the peak breakdown sums to the peak total. Adds never
// lower the total, so checking before each removal catches every maximum.
void AllocationTracker::check_if_new_peak() {
    if (current_allocated_bytes_ > peak_allocated_bytes_) {
        peak_allocated_bytes_ = current_allocated_bytes_;
        peak_memory_usage_ = current_memory_usage_;
    }
}

uint32_t AllocationTracker::get_callstack_id(const Callstack& stack) {
    const auto [id, fresh] = interner_.get_or_insert_id(stack);
    // Only a freshly given id gets a new zero slot, which keeps one usage slot per id handed out.
    if (fresh) {
        current_memory_usage_.push_back(0);
    }
    return id;
}

void AllocationTracker::check_callstack_id(uint32_t callstack_id) const {
    // An id with no usage slot, one that get_callstack_id never returned, panics before anything
    // changes.
    if (callstack_id >= current_memory_usage_.size()) [[unlikely]] {
        panicf("index out of bounds: the len is {} but the index is {}",
               current_memory_usage_.size(), callstack_id);
    }
}

void AllocationTracker::add_bytes(uint32_t callstack_id, size_t amount) {
    // Totals saturate: they stick at the maximum instead of wrapping, and subtraction stops at
    // zero.
    current_allocated_bytes_ = util::saturating_add(current_allocated_bytes_, amount);
    current_memory_usage_.update(
        callstack_id, [&](size_t& bytes) { bytes = util::saturating_add(bytes, amount); });
}

void AllocationTracker::subtract_bytes(uint32_t callstack_id, size_t amount) {
    current_allocated_bytes_ = util::saturating_sub(current_allocated_bytes_, amount);
    current_memory_usage_.update(
        callstack_id, [&](size_t& bytes) { bytes = util::saturating_sub(bytes, amount); });
}

void AllocationTracker::add_allocation(ProcessUid process, uintptr_t address, size_t size,
                                       uint32_t callstack_id) {
    // Check before anything changes, so that a bad id leaves the tracker consistent.
    check_callstack_id(callstack_id);
    const TrackedAllocation allocation(callstack_id, size);
    // std::map never moves its values, so the reference survives free_allocation below.
    Allocations& allocations = current_allocations_[process];
    // An address that is already live in the process is freed first, so adding it again replaces
    // the old block's charge instead of adding to it.
    if (allocations.contains(address)) {
        free_allocation(process, address);
    }
    allocations.insert_or_assign(address, allocation);
    add_bytes(callstack_id, allocation.size());
}

void AllocationTracker::free_allocation(ProcessUid process, uintptr_t address) {
    check_if_new_peak();
    // operator[] makes an empty entry for an unseen process. An unknown address is ignored, but
    // the peak is still checked.
    Allocations& allocations = current_allocations_[process];
    auto it = allocations.find(address);
    if (it == allocations.end()) {
        return;
    }
    const TrackedAllocation allocation = it->second;
    allocations.erase(it);
    subtract_bytes(allocation.callstack_id(), allocation.size());
}

void AllocationTracker::add_anon_mmap(ProcessUid process, uintptr_t address, size_t size,
                                      uint32_t callstack_id) {
    check_callstack_id(callstack_id);
    // The range map clamps a range at the top of the address space; charge what it holds, so
    // that a later unmapping of the whole range gives back exactly what was charged.
    const size_t amount = std::min<size_t>(size, std::numeric_limits<uintptr_t>::max() - address);
    current_anon_mmaps_[process].add(address, size, callstack_id);
    add_bytes(callstack_id, amount);
}

void AllocationTracker::free_anon_mmap(ProcessUid process, uintptr_t address, size_t size) {
    check_if_new_peak();
    // Each counted piece cut out of the range yields its stack id and bytes, which are given back
    // to that stack.
    for (const auto& [callstack_id, bytes] : current_anon_mmaps_[process].remove(address, size)) {
        subtract_bytes(callstack_id, bytes);
    }
    // Reserved pieces under the range go as well; they counted nothing, so no bytes change.
    if (auto found = reserved_anon_mmaps_.find(process); found != reserved_anon_mmaps_.end()) {
        (void)found->second.remove(address, size);
    }
}

void AllocationTracker::add_reserved_anon_mmap(ProcessUid process, uintptr_t address, size_t size) {
    // Reserved ranges carry no call stack: they count nothing, and the code that makes a part
    // accessible is charged for it.
    reserved_anon_mmaps_[process].add(address, size, 0);
}

void AllocationTracker::protect_anon_mmap(ProcessUid process, uintptr_t address, size_t size,
                                          bool accessible, uint32_t callstack_id) {
    // Made accessible: only reserved pieces inside the range start counting, charged to
    // callstack_id. Pieces that were never reserved are left as they are.
    if (accessible) {
        auto found = reserved_anon_mmaps_.find(process);
        if (found == reserved_anon_mmaps_.end()) return;
        check_callstack_id(callstack_id);
        for (const auto& [range, unused] : found->second.take(address, size)) {
            current_anon_mmaps_[process].add(range.start, range.size(), callstack_id);
            add_bytes(callstack_id, range.size());
        }
        return;
    }
    // Made inaccessible: counted pieces stop counting and become reserved, so a later call that
    // makes them accessible again can charge them.
    check_if_new_peak();
    auto found = current_anon_mmaps_.find(process);
    if (found == current_anon_mmaps_.end()) return;
    for (const auto& [range, id] : found->second.take(address, size)) {
        subtract_bytes(id, range.size());
        reserved_anon_mmaps_[process].add(range.start, range.size(), 0);
    }
}

// Returns a part to the map that its counted flag names, without changing any byte count.
void AllocationTracker::put_in_place(ProcessUid process, const MovingPart& part) {
    (part.counted ? current_anon_mmaps_ : reserved_anon_mmaps_)[process].add(
        part.range.start, part.range.size(), part.callstack_id);
}

void AllocationTracker::begin_remap(ProcessUid process, uintptr_t address, size_t size,
                                    bool unmapping) {
    // Moves of a process are keyed by the old address that end_remap will pass.
    std::map<uintptr_t, std::vector<MovingPart>>& moves = moving_anon_mmaps_[process];
    if (auto earlier = moves.find(address); earlier != moves.end()) {
        // A move of the same range that never ended: its parts go back where they were first
        // (and count again, if an unmapping had taken them out of the count).
        for (const MovingPart& part : earlier->second) {
            put_in_place(process, part);
            if (part.counted && part.uncounted) add_bytes(part.callstack_id, part.range.size());
        }
        moves.erase(earlier);
    }
    // What an unmapping takes leaves the count now, after a peak check, as any removal.
    if (unmapping) check_if_new_peak();
    std::vector<MovingPart> parts;
    if (auto found = current_anon_mmaps_.find(process); found != current_anon_mmaps_.end()) {
        for (const auto& [range, id] : found->second.take(address, size)) {
            // A part from the counted map keeps counting while it is set aside, unless the remap
            // unmaps the old range. In that case its bytes leave the count now, and uncounted
            // records that.
            parts.push_back({range, id, true, unmapping});
            if (unmapping) subtract_bytes(id, range.size());
        }
    }
    if (auto found = reserved_anon_mmaps_.find(process); found != reserved_anon_mmaps_.end()) {
        for (const auto& [range, id] : found->second.take(address, size)) {
            parts.push_back({range, id, false, false});
        }
    }
    // A process without a pending move is dropped, so the outer map holds only processes with a
    // move in progress.
    if (!parts.empty()) {
        moves.emplace(address, std::move(parts));
    } else if (moves.empty()) {
        moving_anon_mmaps_.erase(process);
    }
}

void AllocationTracker::end_remap(ProcessUid process, uintptr_t old_address, size_t old_size,
                                  uintptr_t new_address, size_t new_size,
                                  std::optional<uint32_t> grown_callstack_id, bool old_kept) {
    auto process_moves = moving_anon_mmaps_.find(process);
    // An end without a matching begin for old_address does nothing; the parts are taken out of the
    // pending moves before anything else.
    if (process_moves == moving_anon_mmaps_.end()) return;
    auto found = process_moves->second.find(old_address);
    if (found == process_moves->second.end()) return;
    const std::vector<MovingPart> parts = std::move(found->second);
    process_moves->second.erase(found);
    if (process_moves->second.empty()) moving_anon_mmaps_.erase(process_moves);
    if (grown_callstack_id) check_callstack_id(*grown_callstack_id);

    const uintptr_t old_end = util::saturating_add(old_address, old_size);
    const memory::Range new_range{new_address, util::saturating_add(new_address, new_size)};
    // What leaves the count (a shrink) does so after a peak check, as any removal.
    if (!old_kept && new_size < old_size) check_if_new_peak();
    const MovingPart* last = nullptr;
    for (const MovingPart& part : parts) {
        if (part.range.end == old_end) last = &part;
        // Still counted where it was: the old range stays mapped.
        if (old_kept) put_in_place(process, part);
        // Parts keep their offset from the start of the range. For example, a part at
        // old+0x1000..old+0x3000 moves to new+0x1000..new+0x3000; with new_size 0x2000, only
        // new+0x1000..new+0x2000 is kept.
        const memory::Range moved{util::saturating_add(new_address, part.range.start - old_address),
                                  util::saturating_add(new_address, part.range.end - old_address)};
        const std::optional<memory::Range> kept = moved.intersection(new_range);
        const uintptr_t kept_bytes = kept ? kept->size() : 0;
        if (part.counted) {
            // What the part counts from now on, against what it counted while set aside.
            const uintptr_t counted_before = part.uncounted ? 0 : part.range.size();
            const uintptr_t counted_after = kept_bytes + (old_kept ? part.range.size() : 0);
            if (counted_after >= counted_before) {
                add_bytes(part.callstack_id, counted_after - counted_before);
            } else {
                subtract_bytes(part.callstack_id, counted_before - counted_after);
            }
        }
        // Any part of a piece that lands beyond the new size is dropped.
        if (kept) put_in_place(process, MovingPart{*kept, part.callstack_id, part.counted, false});
    }
    // Growth is recorded only when some part ended at the old end; that part decides whether the
    // growth counts. For example, old size 0x2000 and new size 0x3000 at N add N+0x2000..N+0x3000,
    // 0x1000 bytes, charged to grown_callstack_id or else to that part's stack.
    if (new_size > old_size && last != nullptr) {
        const uintptr_t grown_start = util::saturating_add(new_address, old_size);
        const uintptr_t grown = new_range.end - grown_start;
        if (grown == 0) return;
        if (last->counted) {
            const uint32_t id = grown_callstack_id.value_or(last->callstack_id);
            current_anon_mmaps_[process].add(grown_start, grown, id);
            add_bytes(id, grown);
        } else {
            reserved_anon_mmaps_[process].add(grown_start, grown, 0);
        }
    }
}

void AllocationTracker::release_process(ProcessUid process) {
    // Every counted byte the process holds is given back: heap blocks, mappings, and parts set
    // aside in a remap, except those an unmapping already uncounted. Reserved ranges are simply
    // dropped.
    check_if_new_peak();
    // Process 0 keeps its (now empty) entries, as a new tracker has them.
    const bool keep_entries = process == ProcessUid(0);
    if (auto found = current_allocations_.find(process); found != current_allocations_.end()) {
        for (const auto& [address, allocation] : found->second) {
            subtract_bytes(allocation.callstack_id(), allocation.size());
        }
        if (keep_entries) {
            found->second.clear();
        } else {
            current_allocations_.erase(found);
        }
    }
    if (auto found = current_anon_mmaps_.find(process); found != current_anon_mmaps_.end()) {
        for (const auto& [range, callstack_id] : found->second.ranges()) {
            subtract_bytes(callstack_id, range.size());
        }
        if (keep_entries) {
            found->second = Mappings();
        } else {
            current_anon_mmaps_.erase(found);
        }
    }
    reserved_anon_mmaps_.erase(process);
    if (auto found = moving_anon_mmaps_.find(process); found != moving_anon_mmaps_.end()) {
        for (const auto& [address, parts] : found->second) {
            for (const MovingPart& part : parts) {
                if (part.counted && !part.uncounted) {
                    subtract_bytes(part.callstack_id, part.range.size());
                }
            }
        }
        moving_anon_mmaps_.erase(found);
    }
}

UsefulCallstacks AllocationTracker::useful_callstacks(bool peak) {
    if (peak) {
        // Checking first lets the current usage become the peak when it is higher.
        check_if_new_peak();
    }
    const Usage& usage = peak ? peak_memory_usage_ : current_memory_usage_;

    // The filter drops zero counts and keeps equal counts in input order (ascending id), so
    // handing it only the non-zero entries, in id order, changes nothing and keeps the list
    // short: most stacks hold nothing at a given moment.
    size_t total = 0;
    std::vector<std::pair<uint32_t, size_t>> pairs;
    size_t id = 0;
    for (size_t bytes : usage) {
        total = util::saturating_add(total, bytes);
        if (bytes != 0) {
            pairs.emplace_back(static_cast<uint32_t>(id), bytes);
        }
        ++id;
    }

    const std::vector<const Callstack*> reverse = interner_.get_reverse_map();
    UsefulCallstacks useful{util::new_hashmap<Callstack, size_t>(), {}};
    // What is not drawn stack by stack is drawn as one frame, so that the graph's whole is the
    // total: the stacks the filter dropped, and any without a stack to draw.
    size_t drawn = 0;
    for (const auto& [callstack_id, bytes] : memory::filter_to_useful_callstacks(pairs, total)) {
        // Ids past the reverse map or without a stack are not drawn; their bytes stay in
        // left_out.bytes.
        if (callstack_id < reverse.size() && reverse[callstack_id] != nullptr) {
            useful.counts.emplace(*reverse[callstack_id], bytes);
            drawn = util::saturating_add(drawn, bytes);
        }
    }
    // For example, 10 non-zero stacks of which 7 are drawn leave 3 out.
    useful.left_out.stacks = pairs.size() - useful.counts.size();
    useful.left_out.bytes = util::saturating_sub(total, drawn);
    return useful;
}

void AllocationTracker::reset() {
    current_allocations_.clear();
    current_anon_mmaps_.clear();
    current_anon_mmaps_.emplace(ProcessUid(0), Mappings());
    reserved_anon_mmaps_.clear();
    moving_anon_mmaps_.clear();
    // The interner is not reset and its ids stay valid, so each keeps a zero slot. The peak
    // breakdown empties to match its zero total.
    current_memory_usage_ = Usage(current_memory_usage_.size(), 0);
    peak_memory_usage_ = Usage();
    current_allocated_bytes_ = 0;
    peak_allocated_bytes_ = 0;
    validate();
}

void AllocationTracker::validate() const {
#ifdef QUORVEX_ASSERTIONS
    auto sum = [](const Usage& usage) {
        size_t total = 0;
        for (size_t bytes : usage) {
            total = util::saturating_add(total, bytes);
        }
        return total;
    };

    QUORVEX_ASSERT(peak_allocated_bytes_ >= current_allocated_bytes_,
                   "assertion failed: peak_allocated_bytes >= current_allocated_bytes");

    size_t tracked = 0;
    for (const auto& [process, mappings] : current_anon_mmaps_) {
        tracked = util::saturating_add(tracked, mappings.size());
    }
    for (const auto& [process, allocations] : current_allocations_) {
        for (const auto& [address, allocation] : allocations) {
            tracked = util::saturating_add(tracked, allocation.size());
        }
    }
    // A mapping in the middle of a move still counts.
    for (const auto& [process, moves] : moving_anon_mmaps_) {
        for (const auto& [address, parts] : moves) {
            for (const MovingPart& part : parts) {
                if (part.counted && !part.uncounted) {
                    tracked = util::saturating_add(tracked, part.range.size());
                }
            }
        }
    }
    if (tracked != current_allocated_bytes_) {
        panicf("{} != {}", tracked, current_allocated_bytes_);
    }

    QUORVEX_ASSERT(sum(current_memory_usage_) == current_allocated_bytes_,
                   "assertion failed: sum of current_memory_usage == current_allocated_bytes");
    QUORVEX_ASSERT(sum(peak_memory_usage_) == peak_allocated_bytes_,
                   "assertion failed: sum of peak_memory_usage == peak_allocated_bytes");
    QUORVEX_ASSERT(current_memory_usage_.size() == interner_.ids_given(),
                   "assertion failed: current_memory_usage has one entry per interned call stack");
#endif
}

}  // namespace quorvex::memory
