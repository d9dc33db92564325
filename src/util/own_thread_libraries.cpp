/*
 * Records up to PLACES loaded objects by their load base in a lock-free array and answers whether
 * an address lies in one. Both calls map the address to its object's base with dladdr, so any
 * address inside the same object matches.
 */
#include "util/own_thread_libraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace quorvex {

namespace {

// The load addresses of the registered objects; 0 marks a free place.
constexpr int PLACES = 4;
constinit std::atomic<uintptr_t> LIBRARIES[PLACES]{};

uintptr_t object_holding(const void* address) noexcept {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

bool register_own_thread_library(const void* address) noexcept {
    const uintptr_t base = object_holding(address);
    if (base == 0) return false;
    for (std::atomic<uintptr_t>& place : LIBRARIES) {
        uintptr_t expected = 0;
        // A failed exchange loads the place's current base into expected. A base that is already
        // registered therefore returns true instead of taking a second place.
        if (place.compare_exchange_strong(expected, base, std::memory_order_acq_rel) ||
            expected == base) {
            return true;
        }
    }
    return false;
}

bool in_own_thread_library(const void* address) noexcept {
    const uintptr_t base = object_holding(address);
    if (base == 0) return false;
    for (const std::atomic<uintptr_t>& place : LIBRARIES) {
        if (place.load(std::memory_order_acquire) == base) return true;
    }
    return false;
}

}  // namespace quorvex
