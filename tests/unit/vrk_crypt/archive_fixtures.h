#pragma once

// Helpers shared by the archive tests: a fixed combo key, archives built from raw tar bytes (to
// hold names that the writer refuses), and a scratch directory.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/tar.h"

namespace quorvex::vrk_crypt::testing_support {

// The bytes 0, 1, ..., 38 as a combo key: key 0..31, nonce prefix 32..38.
inline std::string fixed_combo_key(uint8_t first = 0) {
    uint8_t raw[39];
    for (int i = 0; i < 39; ++i) raw[i] = static_cast<uint8_t>(first + i);
    char text[sodium_base64_ENCODED_LEN(39, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw,
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return text;
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One tar header that declares `size` bytes of contents.
inline void append_header(std::vector<uint8_t>& tar_bytes, std::string_view name, uint64_t size,
                          uint8_t type = '\0', uint64_t mtime = 0) {
    tar::Block header = tar::regular_file_header(name, size, mtime);
    if (type != '\0') {
        // Change the type flag and recompute the checksum over the header.
        header[156] = type;
        std::fill(header.begin() + 148, header.begin() + 156, ' ');
        unsigned sum = 0;
        for (uint8_t b : header) sum += b;
        snprintf(reinterpret_cast<char*>(header.data() + 148), 8, "%07o", sum);
    }
    tar_bytes.insert(tar_bytes.end(), header.begin(), header.end());
}

// One tar entry: header, contents, padding.
inline void append_entry(std::vector<uint8_t>& tar_bytes, std::string_view name,
                         std::string_view contents, uint8_t type = '\0', uint64_t mtime = 0) {
    append_header(tar_bytes, name, contents.size(), type, mtime);
    tar_bytes.insert(tar_bytes.end(), contents.begin(), contents.end());
    tar_bytes.resize(tar_bytes.size() + tar::padding_for(contents.size()), 0);
}

inline void append_end_of_archive(std::vector<uint8_t>& tar_bytes) {
    tar_bytes.resize(tar_bytes.size() + 1024, 0);
}

// "KOV1", then the encryption of the zstd compression of `plaintext`.
inline std::vector<uint8_t> seal_archive(const std::string& combo_key,
                                         std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> frame(ZSTD_compressBound(plaintext.size()));
    size_t size = ZSTD_compress(frame.data(), frame.size(), plaintext.data(), plaintext.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    std::vector<uint8_t> archive = {'K', 'O', 'V', '1'};
    BufferWriter writer(archive);
    EXPECT_TRUE(encryption::encrypt_v1(combo_key, frame, writer).has_value());
    return archive;
}

// A fresh directory under the test's temporary directory, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "vrk-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace quorvex::vrk_crypt::testing_support
