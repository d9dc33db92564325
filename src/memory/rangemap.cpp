/*
 * Builds ranges that never wrap around the address space and intersects pairs of them.
 */
#include "memory/rangemap.h"

#include <algorithm>

namespace quorvex::memory {

Range Range::make(uintptr_t start, uintptr_t length) {
    QUORVEX_ASSERT(length > 0);
    return Range{start, util::saturating_add(start, length)};
}

std::optional<Range> Range::intersection(const Range& other) const noexcept {
    Range common{std::max(start, other.start), std::min(end, other.end)};
    // Touching ranges such as [0, 4) and [4, 8) give an empty intersection and count as not
    // overlapping.
    if (common.start < common.end) return common;
    return std::nullopt;
}

}  // namespace quorvex::memory
