/*
 * Checks the overflow helpers. saturating_add, saturating_sub and saturating_mul clamp to the
 * nearer end of the first operand's type, even when the second operand has the other signedness,
 * and checked operations and checked_cast pass exact results through unchanged. On overflow the
 * checked forms panic with a message naming the operands when QUORVEX_ASSERTIONS is defined, and
 * wrap modulo the type's width otherwise. So the overflow test checks a different expectation in
 * each build.
 */
#include "util/checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "util/panic.h"

namespace quorvex::util {
namespace {

constexpr uint32_t U32_MAX = std::numeric_limits<uint32_t>::max();
constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t I32_MIN = std::numeric_limits<int32_t>::min();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

TEST(Saturating, ClampsInTheDirectionOfTheExactResult) {
    EXPECT_EQ(saturating_add(U32_MAX - 1, 5u), U32_MAX);
    EXPECT_EQ(saturating_add(uint32_t{3}, 4u), 7u);
    // Mixed signedness: 3 + -5 is exactly -2, which is below the unsigned range, so the result
    // clamps to 0.
    EXPECT_EQ(saturating_add(uint32_t{3}, -5), 0u);
    EXPECT_EQ(saturating_add(I32_MAX, 1), I32_MAX);
    EXPECT_EQ(saturating_add(I32_MIN, -1), I32_MIN);
    EXPECT_EQ(saturating_add(uint64_t{10}, U64_MAX), U64_MAX);

    EXPECT_EQ(saturating_sub(uint32_t{3}, 5u), 0u);
    EXPECT_EQ(saturating_sub(uint32_t{3}, -5), 8u);
    EXPECT_EQ(saturating_sub(U32_MAX, -1), U32_MAX);
    EXPECT_EQ(saturating_sub(I32_MIN, 1), I32_MIN);
    EXPECT_EQ(saturating_sub(I32_MAX, -1), I32_MAX);
    EXPECT_EQ(saturating_sub(uint64_t{100}, 40u), 60u);

    // 2^40 times 2^30 is 2^70, which is past 64 bits.
    EXPECT_EQ(saturating_mul(uint64_t{1} << 40, uint64_t{1} << 30), U64_MAX);
    EXPECT_EQ(saturating_mul(uint64_t{6}, 7u), 42u);
    // The exact product is negative, so it clamps to the minimum rather than the maximum.
    EXPECT_EQ(saturating_mul(I32_MAX, -2), I32_MIN);
    EXPECT_EQ(saturating_mul(I32_MIN, -1), I32_MAX);
    EXPECT_EQ(saturating_mul(-70000, -70000), I32_MAX);
    EXPECT_EQ(saturating_mul(uint32_t{5}, -1), 0u);
    // Zero times a negative number is exactly 0, so nothing is clamped.
    EXPECT_EQ(saturating_mul(uint32_t{0}, -1), 0u);
}

TEST(Checked, ExactResultsPassInBothBuilds) {
    EXPECT_EQ(checked_add(U32_MAX - 1, 1u), U32_MAX);
    // A negative operand is accepted when the exact result, here 1 + -1 = 0, fits the unsigned
    // type.
    EXPECT_EQ(checked_add(uint64_t{1}, -1), 0u);
    EXPECT_EQ(checked_sub(uint32_t{5}, 5u), 0u);
    EXPECT_EQ(checked_mul(int64_t{-3}, 4), -12);
    EXPECT_EQ(checked_cast<uint32_t>(uint64_t{U32_MAX}), U32_MAX);
    EXPECT_EQ(checked_cast<int8_t>(-128), -128);
}

TEST(Checked, OverflowPanicsWithAssertionsAndWrapsWithout) {
    struct Case {
        const char* name;
        uint32_t (*operation)();
        uint32_t wrapped;
        const char* message;
    };
    // The wrapped values are the exact results modulo 2^32: U32_MAX + 2 gives 1, 3 - 5 gives
    // U32_MAX - 1, and 2^31 * 2 gives 0.
    const Case cases[] = {
        {"add", [] { return checked_add(U32_MAX, 2u); }, 1u, "arithmetic overflow: 4294967295 + 2"},
        {"sub", [] { return checked_sub(uint32_t{3}, 5u); }, U32_MAX - 1,
         "arithmetic overflow: 3 - 5"},
        {"mul", [] { return checked_mul(uint32_t{1} << 31, 2u); }, 0u,
         "arithmetic overflow: 2147483648 * 2"},
        {"negative into unsigned", [] { return checked_add(uint32_t{0}, -1); }, U32_MAX,
         "arithmetic overflow: 0 + -1"},
        {"narrowing", [] { return checked_cast<uint32_t>(uint64_t{1} << 32); }, 0u,
         "arithmetic overflow: 4294967296 does not fit the target type [0, 4294967295]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef QUORVEX_ASSERTIONS
        try {
            (void)c.operation();
            ADD_FAILURE() << "no panic";
        } catch (const Panic& p) {
            EXPECT_EQ(p.message(), c.message);
        }
#else
        EXPECT_EQ(c.operation(), c.wrapped);
#endif
    }
}

}  // namespace
}  // namespace quorvex::util
