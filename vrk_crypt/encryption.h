#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "vrk_crypt/io.h"

// The per-job combo key and the segment-wise encryption of the report archive.
//
// The combo key text is 39 random bytes in standard base64 without padding (always 52
// characters): a 32-byte ChaCha20-Poly1305 key, then a 7-byte nonce prefix. The plaintext is cut
// into 1000-byte chunks; chunk i is sealed (no associated data) under the nonce
// prefix || i as 32-bit big-endian || flag, where the flag byte is 1 for the last chunk and 0 for
// every other. Each ciphertext segment is the chunk followed by its 16-byte tag, so every segment
// but the last is 1016 bytes long. The segments follow one another without length fields.
//
// No function here puts the key text or key bytes into an error message or a log line.
namespace quorvex::vrk_crypt::encryption {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNoncePrefixBytes = 7;
inline constexpr size_t kComboKeyBytes = kKeyBytes + kNoncePrefixBytes;
inline constexpr size_t kComboKeyTextLength = 52;
inline constexpr size_t kChunkBytes = 1000;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSegmentBytes = kChunkBytes + kTagBytes;

// The decoded combo key; the bytes are wiped when the value is destroyed.
struct ComboKey {
    std::array<uint8_t, kKeyBytes> key{};
    std::array<uint8_t, kNoncePrefixBytes> nonce_prefix{};

    ComboKey() = default;
    ComboKey(const ComboKey&) = default;
    ComboKey& operator=(const ComboKey&) = default;
    ~ComboKey();
};

// A new random combo key text. Panics if the system's random source cannot be set up.
std::string generate_combo_key();

// Splits a combo key text into key and nonce prefix. Bytes after the 39th are ignored. Errors:
// a text that is not standard base64 without padding; "Key is too short".
Result<ComboKey> decode_combo_key(std::string_view combo_key);

// Writes the ciphertext segments of `plaintext` to `writer`, each with one write as soon as it
// is sealed. An empty plaintext gives one final segment that holds only a tag.
Status encrypt_v1(std::string combo_key, std::span<const uint8_t> plaintext, Writer& writer);

// Reads every segment from the reader's position to the end of the data and returns the whole
// plaintext. Errors: "decryption failure" (a segment before the last does not authenticate),
// "decryption failure, last chunk" (the last does not, also when nothing follows the position),
// or the reader's error.
Result<std::vector<uint8_t>> decrypt_v1(std::string combo_key, SeekableReader& reader);

}  // namespace quorvex::vrk_crypt::encryption
