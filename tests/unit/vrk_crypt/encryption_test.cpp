/*
 * Tests the v1 encryption layer: generate_combo_key, decode_combo_key, and the segment format
 * written by encrypt_v1 and read by decrypt_v1. A combo key is unpadded standard base64 of at
 * least 39 bytes. The first 32 are the ChaCha20-Poly1305 (IETF) key and the next 7 a nonce prefix.
 * encrypt_v1 seals the plaintext in 1000-byte chunks, each with a 16-byte tag, under a nonce of
 * prefix, big-endian segment index and last-segment flag; one test opens segments with libsodium
 * directly to pin that layout. The rest check that damage, truncation or another key fails with a
 * fixed message, and that decryption starts at the reader's position.
 */
#include "vrk_crypt/encryption.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "archive_fixtures.h"

namespace quorvex::vrk_crypt::encryption {
namespace {

using testing_support::fixed_combo_key;

// Byte i is i*7 + i/251 cut to 8 bits, so chunks at different offsets differ: byte 0 is 0 and byte
// 1000 is 7003 mod 256 = 91.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

// Encrypts into a fresh buffer, recording a failure without stopping the test.
std::vector<uint8_t> encrypt(const std::string& key, const std::vector<uint8_t>& plaintext) {
    std::vector<uint8_t> out;
    BufferWriter writer(out);
    auto status = encrypt_v1(key, plaintext, writer);
    EXPECT_TRUE(status.has_value()) << status.error().chain();
    return out;
}

Result<std::vector<uint8_t>> decrypt(const std::string& key, const std::vector<uint8_t>& data) {
    BufferReader reader(data);
    return decrypt_v1(key, reader);
}

std::string base64(const std::vector<uint8_t>& raw) {
    std::string text(
        sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is trimmed to its real
    // length.
    text.resize(strlen(text.c_str()));
    return text;
}

TEST(ComboKey, GeneratedKeysAreFiftyTwoBase64CharactersOfFreshRandomBytes) {
    // libsodium must be initialised before the random key generation and decoding below.
    ASSERT_GE(sodium_init(), 0);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string key = generate_combo_key();
        // 39 bytes in unpadded base64 take ceil(39·4/3) = 52 characters.
        ASSERT_EQ(key.size(), 52u);
        for (char c : key) {
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')
                << "unexpected character '" << c << "' in a combo key";
        }
        // The text is the standard base64 of 39 bytes, and decoding gives those bytes back.
        uint8_t raw[64];
        size_t length = 0;
        ASSERT_EQ(sodium_base642bin(raw, sizeof raw, key.data(), key.size(), nullptr, &length,
                                    nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
                  0);
        // 39 = 32 key bytes + 7 nonce-prefix bytes, checked against decode_combo_key below.
        ASSERT_EQ(length, 39u);
        auto decoded = decode_combo_key(key);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
        EXPECT_TRUE(std::equal(decoded->key.begin(), decoded->key.end(), raw));
        EXPECT_TRUE(
            std::equal(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end(), raw + 32));
        seen.insert(key);
    }
    // Eight distinct keys show each call draws fresh random bytes.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(ComboKey, DecodingChecksLengthAndAlphabet) {
    struct Case {
        std::string text;
        bool ok;
        std::string error;  // the exact message, when it is fixed
    };
    // raw_of(n) counts down from 200, so raw_of(39) is the start of raw_of(45).
    auto raw_of = [](size_t n) {
        std::vector<uint8_t> raw(n);
        for (size_t i = 0; i < n; ++i) raw[i] = static_cast<uint8_t>(200 - i);
        return raw;
    };
    // 30, 32 and 37 bytes are under 39 and get the fixed message; 45 bytes are accepted with only
    // the first 39 used; a character outside the alphabet, padding and leading spaces are refused
    // with messages left unpinned.
    const Case cases[] = {
        {base64(raw_of(30)), false, "Key is too short"},
        {base64(raw_of(32)), false, "Key is too short"},
        {base64(raw_of(37)), false, "Key is too short"},
        {"", false, "Key is too short"},
        {base64(raw_of(39)), true, ""},
        {base64(raw_of(45)), true, ""},
        {base64(raw_of(39)).substr(0, 51) + "!", false, ""},
        {base64(raw_of(39)) + "=", false, ""},
        {"   " + base64(raw_of(39)), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_combo_key(c.text);
        if (c.ok) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
            auto raw = raw_of(39);
            EXPECT_TRUE(std::equal(decoded->key.begin(), decoded->key.end(), raw.begin()));
            EXPECT_TRUE(std::equal(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end(),
                                   raw.begin() + 32));
            continue;
        }
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind(), ErrorKind::Other);
        if (!c.error.empty()) {
            EXPECT_EQ(decoded.error().chain(), c.error);
        }
        // The key text is a secret: no part of it may show in the error.
        if (c.text.size() >= 8) {
            // Eight characters from offset 3 of the key text must not appear in the error, since
            // the text itself is the secret.
            EXPECT_EQ(decoded.error().chain().find(c.text.substr(3, 8)), std::string::npos)
                << decoded.error().chain();
        }
    }
}

// Each segment is opened here with libsodium directly, the nonce built byte by byte, so that the
// layout is checked independently of the decryption code.
TEST(EncryptV1, SegmentsAreSealedChunksUnderPrefixIndexAndLastFlag) {
    struct Case {
        size_t plaintext;
        std::vector<size_t> segments;
    };
    // Chunks are 1000 bytes plus a 16-byte tag: 1001 becomes 1016 + 17, 2500 becomes 1016, 1016,
    // 516, and exactly 1000 is one segment with no empty one after it.
    const Case cases[] = {
        {1, {17}},          {999, {1015}},        {1000, {1016}},
        {1001, {1016, 17}}, {2000, {1016, 1016}}, {2500, {1016, 1016, 516}},
    };
    const std::string key_text = fixed_combo_key();
    // The test relies on fixed_combo_key() decoding to bytes 0–31 as the key and 32–38 as the
    // prefix.
    uint8_t key[32];
    uint8_t prefix[7];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 7; ++i) prefix[i] = static_cast<uint8_t>(32 + i);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.plaintext);
        auto plaintext = pattern(c.plaintext);
        auto ciphertext = encrypt(key_text, plaintext);

        size_t total = 0;
        for (size_t s : c.segments) total += s;
        ASSERT_EQ(ciphertext.size(), total);

        std::vector<uint8_t> opened;
        size_t offset = 0;
        for (size_t index = 0; index < c.segments.size(); ++index) {
            bool last = index + 1 == c.segments.size();
            uint8_t nonce[12];
            std::copy(prefix, prefix + 7, nonce);
            // The segment index goes big-endian into nonce bytes 7–10.
            nonce[7] = static_cast<uint8_t>(index >> 24);
            nonce[8] = static_cast<uint8_t>(index >> 16);
            nonce[9] = static_cast<uint8_t>(index >> 8);
            nonce[10] = static_cast<uint8_t>(index);
            // Only the final segment has flag 1, so a middle segment cannot pass as the last.
            nonce[11] = last ? 1 : 0;
            size_t size = c.segments[index];
            std::vector<uint8_t> chunk(size - 16);
            unsigned long long chunk_size = 0;
            // No secret nonce and no additional data; a nonzero return means the tag did not
            // verify.
            ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(chunk.data(), &chunk_size, nullptr,
                                                                ciphertext.data() + offset, size,
                                                                nullptr, 0, nonce, key),
                      0)
                << "segment " << index;
            opened.insert(opened.end(), chunk.begin(), chunk.begin() + chunk_size);
            offset += size;
        }
        EXPECT_EQ(opened, plaintext);

        // decrypt_v1 must agree with the segment-by-segment opening above.
        auto decrypted = decrypt(key_text, ciphertext);
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().chain();
        EXPECT_EQ(*decrypted, plaintext);
    }
}

TEST(EncryptV1, EmptyPlaintextIsOneTagOnlySegmentThatDecryptsToNothing) {
    const std::string key = fixed_combo_key();
    auto ciphertext = encrypt(key, {});
    // Even empty plaintext yields one segment: a 16-byte tag and no ciphertext.
    EXPECT_EQ(ciphertext.size(), 16u);
    auto decrypted = decrypt(key, ciphertext);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().chain();
    EXPECT_TRUE(decrypted->empty());
}

TEST(EncryptV1, BadKeyIsReportedAndNothingIsWritten) {
    std::vector<uint8_t> out;
    BufferWriter writer(out);
    // 20 decoded bytes are under 39, and the refusal comes before anything reaches the writer.
    auto status = encrypt_v1(base64(std::vector<uint8_t>(20, 1)), pattern(10), writer);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().chain(), "Key is too short");
    EXPECT_TRUE(out.empty());
}

TEST(DecryptV1, EveryDamagedByteIsCaughtWithTheMessageOfItsSegment) {
    const std::string key = fixed_combo_key();
    const auto ciphertext = encrypt(key, pattern(2500));  // segments of 1016, 1016, 516
    // 2500 + 3·16 = 2548.
    ASSERT_EQ(ciphertext.size(), 2548u);
    for (size_t i = 0; i < ciphertext.size(); ++i) {
        auto damaged = ciphertext;
        damaged[i] ^= 0x01;
        auto result = decrypt(key, damaged);
        ASSERT_FALSE(result.has_value()) << "byte " << i;
        // Bytes 0–2031 lie in the two 1016-byte middle segments; from 2032 on they lie in the last
        // one, whose failure carries its own message.
        const char* expected = i < 2032 ? "decryption failure" : "decryption failure, last chunk";
        ASSERT_EQ(result.error().chain(), expected) << "byte " << i;
    }
}

TEST(DecryptV1, TruncationsAndWrongKeysFail) {
    const std::string key = fixed_combo_key();
    const auto ciphertext = encrypt(key, pattern(2500));
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::string key;
        const char* error;
    };
    // Dropping 1 byte leaves a 515-byte last segment; 1016 + 15 leaves 15 bytes, fewer than a tag;
    // empty input lacks the required last segment; another key already fails on the first, middle
    // segment.
    const Case cases[] = {
        // The second segment becomes the last, but it was sealed as a middle one.
        {"last segment removed",
         {ciphertext.begin(), ciphertext.begin() + 2032},
         key,
         "decryption failure, last chunk"},
        {"last byte removed",
         {ciphertext.begin(), ciphertext.end() - 1},
         key,
         "decryption failure, last chunk"},
        {"shorter than a tag at the end",
         {ciphertext.begin(), ciphertext.begin() + 1016 + 15},
         key,
         "decryption failure, last chunk"},
        {"nothing at all", {}, key, "decryption failure, last chunk"},
        {"another key", ciphertext, fixed_combo_key(1), "decryption failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = decrypt(c.key, c.data);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), c.error);
        EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    }
}

TEST(DecryptV1, StartsAtTheReadersPosition) {
    const std::string key = fixed_combo_key();
    const auto plaintext = pattern(1500);
    std::vector<uint8_t> data = {'j', 'u', 'n', 'k'};
    auto ciphertext = encrypt(key, plaintext);
    data.insert(data.end(), ciphertext.begin(), ciphertext.end());
    BufferReader reader(data);
    // After skipping the four junk bytes, decryption must read from offset 4, not 0.
    ASSERT_TRUE(reader.seek_to(4).has_value());
    auto decrypted = decrypt_v1(key, reader);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().chain();
    EXPECT_EQ(*decrypted, plaintext);
}

}  // namespace
}  // namespace quorvex::vrk_crypt::encryption
