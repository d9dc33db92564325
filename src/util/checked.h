#pragma once

// Integer arithmetic with a stated overflow behaviour.
//
// checked_*: integer operations whose overflow would be a bug. In the build with internal
// assertions (QUORVEX_ASSERTIONS) an overflow panics; in the optimised build the operation wraps
// (two's complement, as the hardware does), with no check and no branch.
//
// saturating_*: operations that clamp to the smallest or largest value of the result type.
//
// The result type is the type of the first operand; the second operand may be of any integer
// type and is taken at its exact value (so checked_sub(uint32_t{3}, 5) overflows, and
// checked_add(uint64_t{1}, -1) is 0).

#include <concepts>
#include <limits>
#include <utility>

#include "util/panic.h"

namespace quorvex::util {

namespace detail {

template <class T, class U>
[[noreturn, gnu::cold, gnu::noinline]] void overflow_panic(const char* operation, T a, U b) {
    panicf("arithmetic overflow: {} {} {}", a, operation, b);
}

template <class T, class U>
[[noreturn, gnu::cold, gnu::noinline]] void conversion_panic(U value) {
    panicf("arithmetic overflow: {} does not fit the target type [{}, {}]", value,
           std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

}  // namespace detail

template <std::integral T, std::integral U>
constexpr T checked_add(T a, U b) {
    T result;
    [[maybe_unused]] bool overflow = __builtin_add_overflow(a, b, &result);
#ifdef QUORVEX_ASSERTIONS
    if (overflow) [[unlikely]]
        detail::overflow_panic("+", a, b);
#endif
    return result;
}

template <std::integral T, std::integral U>
constexpr T checked_sub(T a, U b) {
    T result;
    [[maybe_unused]] bool overflow = __builtin_sub_overflow(a, b, &result);
#ifdef QUORVEX_ASSERTIONS
    if (overflow) [[unlikely]]
        detail::overflow_panic("-", a, b);
#endif
    return result;
}

template <std::integral T, std::integral U>
constexpr T checked_mul(T a, U b) {
    T result;
    [[maybe_unused]] bool overflow = __builtin_mul_overflow(a, b, &result);
#ifdef QUORVEX_ASSERTIONS
    if (overflow) [[unlikely]]
        detail::overflow_panic("*", a, b);
#endif
    return result;
}

// A conversion between integer types that must not lose the value; checked as the operations
// above (the optimised build converts modulo 2^N, as static_cast does).
template <std::integral T, std::integral U>
constexpr T checked_cast(U value) {
#ifdef QUORVEX_ASSERTIONS
    if (!std::in_range<T>(value)) [[unlikely]]
        detail::conversion_panic<T>(value);
#endif
    return static_cast<T>(value);
}

template <std::integral T, std::integral U>
constexpr T saturating_add(T a, U b) noexcept {
    T result;
    if (__builtin_add_overflow(a, b, &result)) {
        // a fits T, so leaving T's range means b pushed past the end in its own direction.
        return std::cmp_greater(b, 0) ? std::numeric_limits<T>::max()
                                      : std::numeric_limits<T>::min();
    }
    return result;
}

template <std::integral T, std::integral U>
constexpr T saturating_sub(T a, U b) noexcept {
    T result;
    if (__builtin_sub_overflow(a, b, &result)) {
        return std::cmp_greater(b, 0) ? std::numeric_limits<T>::min()
                                      : std::numeric_limits<T>::max();
    }
    return result;
}

template <std::integral T, std::integral U>
constexpr T saturating_mul(T a, U b) noexcept {
    T result;
    if (__builtin_mul_overflow(a, b, &result)) {
        // Neither operand is 0 here; the exact product is negative when their signs differ.
        return std::cmp_less(a, 0) != std::cmp_less(b, 0) ? std::numeric_limits<T>::min()
                                                          : std::numeric_limits<T>::max();
    }
    return result;
}

}  // namespace quorvex::util
