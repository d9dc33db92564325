#pragma once

// Which parts of the address space are covered by tracked anonymous mappings, and with which
// value (the call-stack id of the code that made the mapping). Unmapping may cover a whole
// mapping, a part of one or parts of several, so removal splits ranges and reports how many
// bytes each value lost.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "util/checked.h"
#include "util/panic.h"

namespace quorvex::memory {

// A half-open address interval [start, end).
struct Range {
    uintptr_t start = 0;
    uintptr_t end = 0;

    // [start, start + length), the end clamped to the largest address so that a range never
    // wraps around the address space. A length of 0 is a broken invariant (panics).
    static Range make(uintptr_t start, uintptr_t length);

    // The common part of two ranges, or nothing when they do not overlap.
    std::optional<Range> intersection(const Range& other) const noexcept;

    uintptr_t size() const noexcept { return end < start ? 0 : end - start; }

    friend bool operator==(const Range&, const Range&) = default;
};

// Ranges with a value each, in insertion order. The ranges are neither sorted nor merged: they
// may touch or overlap, and each pair counts on its own (two overlapping mappings count twice,
// and an unmapping over both reports both).
template <class V>
class RangeMap {
  public:
    using Entry = std::pair<Range, V>;
    // One (value, bytes) pair per range a removal touched, in the order of the ranges.
    using Removed = std::vector<std::pair<V, uintptr_t>>;

    RangeMap() = default;

    // Appends [start, start + length) with the value, clamped at the top of the address space.
    // A length of 0 adds nothing, and neither does a range that clamping leaves empty (one that
    // starts at the largest address, as only a garbled command can): the map holds no empty
    // range.
    void add(uintptr_t start, uintptr_t length, V value) {
        if (length == 0) return;
        const Range range = Range::make(start, length);
        if (range.size() == 0) return;
        ranges_.emplace_back(range, value);
    }

    // Removes [start, start + length), clamped at the top of the address space as `add` clamps,
    // from every range. A range cut in its middle leaves two survivors, at its own place in the
    // order; each touched range reports the size of its intersection with the cut. A length of 0
    // changes nothing and reports nothing.
    Removed remove(uintptr_t start, uintptr_t length) {
        Removed removed;
        for (const auto& [range, value] : take(start, length)) {
            removed.emplace_back(value, range.size());
        }
        return removed;
    }

    // Removes [start, start + length) as `remove` does and returns what it took: the
    // intersection of each touched range with the cut, with the range's value, in the order of
    // the ranges.
    std::vector<Entry> take(uintptr_t start, uintptr_t length) {
        std::vector<Entry> taken;
        if (length == 0) return taken;
        const Range cut = Range::make(start, length);

        std::vector<Entry> kept;
        kept.reserve(ranges_.size() + 1);
        for (const auto& [range, value] : ranges_) {
            std::optional<Range> i = range.intersection(cut);
            if (!i) {
                kept.emplace_back(range, value);
                continue;
            }
            if (i->start > range.start) kept.emplace_back(Range{range.start, i->start}, value);
            if (i->end < range.end) kept.emplace_back(Range{i->end, range.end}, value);
            taken.emplace_back(*i, value);
        }
        ranges_ = std::move(kept);
        validate();
        return taken;
    }

    // The sum of the sizes of all ranges; overlapping ranges count once each.
    uintptr_t size() const {
        uintptr_t total = 0;
        for (const auto& entry : ranges_) total = util::checked_add(total, entry.first.size());
        return total;
    }

    const std::vector<Entry>& ranges() const noexcept { return ranges_; }
    bool empty() const noexcept { return ranges_.empty(); }

    // Every range is non-empty. Only in the build with internal assertions.
    void validate() const {
#ifdef QUORVEX_ASSERTIONS
        for (const auto& entry : ranges_) {
            QUORVEX_ASSERT(entry.first.start < entry.first.end,
                           fmt::format("range map holds an empty range [{}, {})", entry.first.start,
                                       entry.first.end));
        }
#endif
    }

  private:
    std::vector<Entry> ranges_;
};

}  // namespace quorvex::memory
