#pragma once

// A small, fast pseudo-random generator for the timelines' slot choices. Its whole state is a
// plain 128-bit value: a copy continues exactly as the original would, which is what lets every
// timeline key replay the same draws from copies of one generator.

#include <cstddef>
#include <cstdint>

namespace quorvex::performance {

// xoroshiro128++ (Blackman and Vigna). Not for anything that must be unpredictable.
class SmallRng {
  public:
    // A generator with the given state; an all-zero state (the one fixed point) is replaced by a
    // fixed non-zero one.
    constexpr SmallRng(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {
        if ((s0_ | s1_) == 0) {
            s0_ = 0x9E3779B97F4A7C15ull;
            s1_ = 0xD1B54A32D192ED03ull;
        }
    }

    // Seeded from the operating system's random source (getrandom); if that fails, from the
    // clock and the address space, which is enough for choosing timeline slots.
    static SmallRng from_os_random();

    constexpr uint64_t next_u64() {
        const uint64_t a = s0_;
        uint64_t b = s1_;
        const uint64_t result = rotl(a + b, 17) + a;
        b ^= a;
        s0_ = rotl(a, 49) ^ b ^ (b << 21);
        s1_ = rotl(b, 28);
        return result;
    }

    // A uniformly distributed index in [0, n); n must not be 0. Lemire's multiply-and-reject
    // method: deterministic in the state, so identical copies return identical indexes.
    constexpr size_t below(size_t n) {
        uint64_t bound = n;
        unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
        uint64_t low = static_cast<uint64_t>(m);
        if (low < bound) {
            const uint64_t threshold = (0 - bound) % bound;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next_u64()) * bound;
                low = static_cast<uint64_t>(m);
            }
        }
        return static_cast<size_t>(m >> 64);
    }

    friend constexpr bool operator==(const SmallRng&, const SmallRng&) = default;

  private:
    static constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t s0_;
    uint64_t s1_;
};

}  // namespace quorvex::performance
