#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

#include "memory/callstack.h"
#include "util/error.h"
#include "util/wire.h"

namespace quorvex::memory {

// Stands for a call stack once the stack's first appearance has been registered: two 64-bit
// hashes of the stack, each keyed with its own fixed seeds, so every process of a job computes
// the same fingerprint for the same stack and a collision between two different stacks is
// negligible.
struct CallstackFingerprint {
    uint64_t hash1 = 0;
    uint64_t hash2 = 0;

    friend constexpr bool operator==(const CallstackFingerprint&,
                                     const CallstackFingerprint&) = default;

    void encode(wire::Writer& out) const {
        out.u64(hash1);
        out.u64(hash2);
    }
    // Short input fails with an end-of-input error (the encoding has no field count, so a
    // record cannot be "too short" in any other way).
    static Result<CallstackFingerprint> decode(wire::Reader& in);
};

// The fingerprint of a stack: both hashes over the stack's hash feed (see memory/callstack.h).
// Allocates nothing.
CallstackFingerprint callstack_fingerprint(const Callstack& stack);

// Feeds hash1, then hash2.
template <class Sink>
void hash_feed(const CallstackFingerprint& fingerprint, Sink& sink) {
    detail::feed_integer<uint64_t>(fingerprint.hash1, sink);
    detail::feed_integer<uint64_t>(fingerprint.hash2, sink);
}

// "CallstackFingerprint { hash1: 1, hash2: 2 }".
std::string debug_text(const CallstackFingerprint& fingerprint);

}  // namespace quorvex::memory

// The two hashes are already uniformly distributed; one of them serves as a bucket hash.
template <>
struct std::hash<quorvex::memory::CallstackFingerprint> {
    size_t operator()(const quorvex::memory::CallstackFingerprint& f) const {
        return static_cast<size_t>(f.hash1 ^ (f.hash2 * 0x9E3779B97F4A7C15ull));
    }
};

template <>
struct fmt::formatter<quorvex::memory::CallstackFingerprint> : fmt::formatter<std::string> {
    auto format(const quorvex::memory::CallstackFingerprint& v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
