#include "memory/callstack_fingerprint.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <array>
#include <cstring>

namespace quorvex::memory {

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

// Takes the stack's feed for both hashes at once, so the stack is walked once. A feed that fits
// in the buffer (a stack of up to 50 frames) is hashed with one call per secret at the end, which
// gives the values of the streaming form without setting up its two states (over a kilobyte);
// a longer one moves on to the streaming form when it outgrows the buffer.
class TwoHashes {
  public:
    TwoHashes() = default;
    TwoHashes(const TwoHashes&) = delete;
    TwoHashes& operator=(const TwoHashes&) = delete;

    void write(const void* data, size_t size) {
        if (!streaming_) {
            if (size <= sizeof buffer_ - used_) {
                std::memcpy(buffer_ + used_, data, size);
                used_ += size;
                return;
            }
            start_streaming();
        }
        XXH3_64bits_update(&first_, data, size);
        XXH3_64bits_update(&second_, data, size);
    }

    CallstackFingerprint finish() {
        if (!streaming_) {
            return CallstackFingerprint{
                XXH3_64bits_withSecret(buffer_, used_, secret1().bytes.data(),
                                       secret1().bytes.size()),
                XXH3_64bits_withSecret(buffer_, used_, secret2().bytes.data(),
                                       secret2().bytes.size())};
        }
        return CallstackFingerprint{XXH3_64bits_digest(&first_), XXH3_64bits_digest(&second_)};
    }

  private:
    void start_streaming() {
        XXH3_64bits_reset_withSecret(&first_, secret1().bytes.data(), secret1().bytes.size());
        XXH3_64bits_reset_withSecret(&second_, secret2().bytes.data(), secret2().bytes.size());
        XXH3_64bits_update(&first_, buffer_, used_);
        XXH3_64bits_update(&second_, buffer_, used_);
        streaming_ = true;
    }

    bool streaming_ = false;
    size_t used_ = 0;
    unsigned char buffer_[1024];
    // Set up only once streaming starts.
    XXH3_state_t first_;
    XXH3_state_t second_;
};

}  // namespace

CallstackFingerprint callstack_fingerprint(const Callstack& stack) {
    TwoHashes hashes;
    memory::hash_feed(stack, hashes);
    return hashes.finish();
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

}  // namespace quorvex::memory
