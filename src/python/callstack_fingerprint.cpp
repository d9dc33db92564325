#include "python/callstack_fingerprint.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <array>

namespace quorvex::python {

namespace {

// The two fixed seed sets of the fingerprint. Every process of a job must use the same values,
// in every run and every version that may talk to another: never change them. They differ from
// the seeds of function identifiers.
constexpr std::array<uint64_t, 4> kSeeds1 = {0x5175'6f72'7665'7831ull, 0x8a3c'19f2'4d6e'b027ull,
                                             0x2b7e'1516'28ae'd2a6ull, 0xabf7'1588'09cf'4f3cull};
constexpr std::array<uint64_t, 4> kSeeds2 = {0x5175'6f72'7665'7832ull, 0x243f'6a88'85a3'08d3ull,
                                             0x1319'8a2e'0370'7344ull, 0xa409'3822'299f'31d0ull};

// An XXH3 secret expanded from a seed set.
struct Secret {
    alignas(64) std::array<unsigned char, XXH3_SECRET_DEFAULT_SIZE> bytes;
};

Secret make_secret(const std::array<uint64_t, 4>& seeds) {
    Secret secret;
    // The seeds are fed as little-endian bytes, so the secret is the same on every machine.
    XXH3_generateSecret(secret.bytes.data(), secret.bytes.size(), seeds.data(),
                        seeds.size() * sizeof(uint64_t));
    return secret;
}

const Secret& secret1() {
    static const Secret secret = make_secret(kSeeds1);
    return secret;
}

const Secret& secret2() {
    static const Secret secret = make_secret(kSeeds2);
    return secret;
}

// Feeds both hash states at once, so the stack is walked once.
struct TwoStates {
    XXH3_state_t* first;
    XXH3_state_t* second;
    void write(const void* data, size_t size) {
        XXH3_64bits_update(first, data, size);
        XXH3_64bits_update(second, data, size);
    }
};

}  // namespace

CallstackFingerprint callstack_fingerprint(const memory::memorytracking::Callstack& stack) {
    XXH3_state_t state1;
    XXH3_state_t state2;
    XXH3_64bits_reset_withSecret(&state1, secret1().bytes.data(), secret1().bytes.size());
    XXH3_64bits_reset_withSecret(&state2, secret2().bytes.data(), secret2().bytes.size());
    TwoStates sink{&state1, &state2};
    memory::memorytracking::hash_feed(stack, sink);
    return CallstackFingerprint{XXH3_64bits_digest(&state1), XXH3_64bits_digest(&state2)};
}

Result<CallstackFingerprint> CallstackFingerprint::decode(wire::Reader& in) {
    CallstackFingerprint fingerprint;
    fingerprint.hash1 = QUORVEX_TRY(in.u64());
    fingerprint.hash2 = QUORVEX_TRY(in.u64());
    return fingerprint;
}

std::string debug_text(const CallstackFingerprint& fingerprint) {
    return fmt::format("CallstackFingerprint {{ hash1: {}, hash2: {} }}", fingerprint.hash1,
                       fingerprint.hash2);
}

}  // namespace quorvex::python
