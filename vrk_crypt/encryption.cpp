/*
 * Implements the combo key and the segmented ChaCha20-Poly1305 encryption on top of libsodium.
 * `generate_combo_key` draws 39 random bytes and base64-encodes them, and `decode_combo_key`
 * splits the text back into a `ComboKey`. `encrypt_v1` and `decrypt_v1` both decode the key, wipe
 * their own copy of the text, and walk the data in chunks. Each chunk's nonce is built by
 * `segment_nonce` from the prefix, the chunk index and a last-chunk flag. Decoded key bytes live
 * in `ComboKey` and `Wiped` values, whose destructors zero them.
 */
#include "vrk_crypt/encryption.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <new>

#include "util/panic.h"

namespace quorvex::vrk_crypt::encryption {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);
// The 7-byte prefix, the 4-byte index and the flag byte must fill libsodium's IETF nonce exactly.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNoncePrefixBytes + 4 + 1);

namespace {

using Nonce = std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// Index of the last segment that may be sealed as non-final: the counter must stay below 2^32-1.
constexpr uint64_t kMaxNonFinalIndex = std::numeric_limits<uint32_t>::max() - 1;

// libsodium picks its implementations and opens the random source once per process.
void ensure_sodium() {
    // The function-local static runs sodium_init once, thread-safely, and keeps its outcome; later
    // calls only re-check it.
    static const bool ready = sodium_init() >= 0;
    if (!ready) panic("Failed to initialise libsodium (no usable random source)");
}

Nonce segment_nonce(const ComboKey& key, uint32_t index, bool last) {
    Nonce nonce{};
    std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce.begin());
    nonce[kNoncePrefixBytes + 0] = static_cast<uint8_t>(index >> 24);
    nonce[kNoncePrefixBytes + 1] = static_cast<uint8_t>(index >> 16);
    nonce[kNoncePrefixBytes + 2] = static_cast<uint8_t>(index >> 8);
    nonce[kNoncePrefixBytes + 3] = static_cast<uint8_t>(index);
    // The flag tells the final chunk apart from a non-final one with the same index, so a stream
    // cut at a segment boundary fails to authenticate.
    nonce[kNoncePrefixBytes + 4] = last ? 1 : 0;
    return nonce;
}

// Wipes a buffer of secret bytes when it goes out of scope.
template <size_t N>
struct Wiped {
    std::array<uint8_t, N> bytes{};
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

ComboKey::~ComboKey() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

std::string generate_combo_key() {
    ensure_sodium();
    Wiped<kComboKeyBytes> raw;
    randombytes_buf(raw.bytes.data(), kKeyBytes);
    randombytes_buf(raw.bytes.data() + kKeyBytes, kNoncePrefixBytes);
    std::string text(
        sodium_base64_ENCODED_LEN(kComboKeyBytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), raw.bytes.data(), raw.bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // ENCODED_LEN also counts the terminating NUL that the encoder writes; resizing to 52 drops
    // it.
    text.resize(kComboKeyTextLength);
    return text;
}

Result<ComboKey> decode_combo_key(std::string_view combo_key) {
    ensure_sodium();
    // Base64 never decodes to more than 3/4 of its length.
    std::vector<uint8_t> raw(combo_key.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // The ignore argument is null, so whitespace or any stray character stops the decoder. `end`
    // then points there and `complete` is false. A 52-character text gets 52 / 4 * 3 + 3 = 42
    // bytes of room.
    int rc = sodium_base642bin(raw.data(), raw.size(), combo_key.data(), combo_key.size(), nullptr,
                               &length, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    bool complete = rc == 0 && end == combo_key.data() + combo_key.size();
    ComboKey key;
    // Bytes are copied only when both checks below will pass, so `raw` can be wiped once before
    // either error return.
    if (complete && length >= kComboKeyBytes) {
        std::copy_n(raw.begin(), kKeyBytes, key.key.begin());
        std::copy_n(raw.begin() + kKeyBytes, kNoncePrefixBytes, key.nonce_prefix.begin());
    }
    sodium_memzero(raw.data(), raw.size());
    if (!complete) {
        // The decoder says no more than where it stopped; the text itself is a secret.
        size_t offset = end ? static_cast<size_t>(end - combo_key.data()) : 0;
        return make_error(
            "Invalid combo key: not base64 (standard alphabet, no padding); decoding stopped at "
            "offset {} of {}",
            offset, combo_key.size());
    }
    if (length < kComboKeyBytes) return make_error("Key is too short");
    return key;
}

Status encrypt_v1(std::string combo_key, std::span<const uint8_t> plaintext, Writer& writer) {
    ComboKey key = QUORVEX_TRY(decode_combo_key(combo_key));
    sodium_memzero(combo_key.data(), combo_key.size());
    std::array<uint8_t, kSegmentBytes> segment;
    uint64_t index = 0;
    size_t offset = 0;
    while (true) {
        // For an empty plaintext, `chunk` is 0 and `last` is true at once, so one tag-only segment
        // is written. For 2500 bytes the chunks are 1000, 1000 and 500, at indices 0, 1 and 2.
        size_t chunk = std::min(kChunkBytes, plaintext.size() - offset);
        bool last = offset + chunk == plaintext.size();
        // Capping non-final indices keeps every index that reaches the 32-bit cast at or below
        // 2^32-1, so no nonce repeats.
        if (!last && index > kMaxNonFinalIndex) return make_error("encryption failure");
        Nonce nonce = segment_nonce(key, static_cast<uint32_t>(index), last);
        unsigned long long sealed = 0;
        int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
            segment.data(), &sealed, plaintext.data() + offset, chunk, nullptr, 0, nullptr,
            nonce.data(), key.key.data());
        if (rc != 0) return make_error("encryption failure");
        // Each segment is sent as soon as it is sealed, so the ciphertext is never held in full.
        QUORVEX_TRY(writer.write_all(std::span(segment.data(), static_cast<size_t>(sealed))));
        if (last) return {};
        offset += chunk;
        ++index;
    }
}

Result<std::vector<uint8_t>> decrypt_v1(std::string combo_key, SeekableReader& reader) {
    ComboKey key = QUORVEX_TRY(decode_combo_key(combo_key));
    sodium_memzero(combo_key.data(), combo_key.size());
    uint64_t position = QUORVEX_TRY(reader.position());
    uint64_t length = QUORVEX_TRY(reader.length());
    // A position past the end counts as zero bytes left, which then fails as the last chunk.
    uint64_t remaining = length > position ? length - position : 0;

    std::vector<uint8_t> plaintext;
    try {
        // A 2032-byte ciphertext has two segments and reserves 2000 bytes of plaintext. A failed
        // reservation is returned as an error rather than thrown.
        uint64_t segments = (remaining + kSegmentBytes - 1) / kSegmentBytes;
        plaintext.reserve(
            static_cast<size_t>(remaining - std::min(remaining, segments * kTagBytes)));
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory for {} bytes of archive", remaining);
    } catch (const std::length_error&) {
        return make_error("Out of memory for {} bytes of archive", remaining);
    }

    std::array<uint8_t, kSegmentBytes> segment;
    uint64_t index = 0;
    while (true) {
        // Every read is a full 1016-byte segment except the last, which takes whatever remains.
        // The stream has no length fields, so segment boundaries follow only from this count.
        size_t size = static_cast<size_t>(std::min<uint64_t>(remaining, kSegmentBytes));
        QUORVEX_TRY(read_exact(reader, std::span(segment.data(), size)));
        remaining -= size;
        bool last = remaining == 0;
        if (!last && index > kMaxNonFinalIndex) return make_error("decryption failure");
        Nonce nonce = segment_nonce(key, static_cast<uint32_t>(index), last);
        size_t before = plaintext.size();
        // Space is added before opening so that libsodium writes straight into the result. A
        // segment shorter than a tag adds none and is rejected just below.
        plaintext.resize(before + (size >= kTagBytes ? size - kTagBytes : 0));
        unsigned long long opened = 0;
        int rc = size < kTagBytes ? -1
                                  : crypto_aead_chacha20poly1305_ietf_decrypt(
                                        plaintext.data() + before, &opened, nullptr, segment.data(),
                                        size, nullptr, 0, nonce.data(), key.key.data());
        if (rc != 0) {
            return make_error(last ? "decryption failure, last chunk" : "decryption failure");
        }
        if (last) return plaintext;
        ++index;
    }
}

}  // namespace quorvex::vrk_crypt::encryption
