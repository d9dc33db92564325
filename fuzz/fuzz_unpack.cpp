// The report archive as `unpack` reads it back into a directory: decryption, decompression, the
// tar reader and the writing of the files.
//
// The first input byte chooses the layer the rest of the input stands for:
//   0  the archive file itself (magic and encrypted segments, under the fixed key below);
//   1  the zstd frame inside the encryption (sealed here, so every input decrypts);
//   2+ the tar stream inside the frame (compressed and sealed here; on the way the frame must
//      decompress to exactly these bytes).
//
// Whatever the archive holds, unpacking must stay inside the destination. Each input unpacks
// into a fresh directory laid out as
//
//     <scratch>/victim/                  empty
//     <scratch>/parent/out/              the destination
//     <scratch>/parent/out/link  ->  ../../victim
//
// and afterwards the scratch directory holds just those two directories, the parent just the
// destination, the victim nothing, and the destination only directories, regular files and (if
// it is still there) the planted link, unchanged. When the input is a tar stream and the unpack
// succeeds, the files are exactly those of the stream's regular entries, with their contents.

#include <sodium.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/tar.h"
#include "vrk_crypt/unpack.h"
#include "vrk_crypt/zstd_stream.h"

namespace fs = std::filesystem;
using namespace quorvex::vrk_crypt;

namespace {

// The bytes 0, 1, ..., 38 as a combo key (make_seeds.cpp seals the seeds with it too).
std::string combo_key() {
    uint8_t raw[encryption::kComboKeyBytes];
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i);
    char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw,
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    return text;
}

const std::string& key() {
    static const std::string text = combo_key();
    return text;
}

fs::path& scratch_base() {
    static fs::path base;
    return base;
}

std::vector<uint8_t> sealed(std::span<const uint8_t> frame) {
    std::vector<uint8_t> archive = {'K', 'O', 'V', '1'};
    BufferWriter writer(archive);
    FUZZ_CHECK(encryption::encrypt_v1(key(), frame, writer).has_value());
    return archive;
}

std::vector<uint8_t> compressed(std::span<const uint8_t> plaintext) {
    std::vector<uint8_t> frame(ZSTD_compressBound(plaintext.size()));
    const size_t size =
        ZSTD_compress(frame.data(), frame.size(), plaintext.data(), plaintext.size(), 1);
    FUZZ_CHECK(!ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

std::vector<uint8_t> decompressed(std::span<const uint8_t> frame) {
    auto decoder = ZstdDecoder::create(frame);
    FUZZ_CHECK(decoder.has_value());
    std::vector<uint8_t> plaintext;
    std::vector<uint8_t> buffer(4096);
    while (true) {
        auto got = decoder->read(buffer);
        FUZZ_CHECK(got.has_value());
        if (*got == 0) return plaintext;
        plaintext.insert(plaintext.end(), buffer.begin(), buffer.begin() + *got);
    }
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void check_confined(const fs::path& scratch, const fs::path& destination) {
    FUZZ_CHECK((names_in(scratch) == std::vector<std::string>{"parent", "victim"}));
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(scratch / "victim")));
    FUZZ_CHECK(fs::is_empty(scratch / "victim"));
    FUZZ_CHECK(names_in(scratch / "parent") == std::vector<std::string>{"out"});
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(destination)));

    for (auto it = fs::recursive_directory_iterator(destination); it != fs::end(it); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            FUZZ_CHECK(it->path() == destination / "link");
            FUZZ_CHECK(fs::read_symlink(it->path()) == fs::path("../../victim"));
            continue;
        }
        FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    }
}

// The file an entry name stands for inside the destination: "" and "." components dropped;
// nothing for a name with a ".." component or with no component left.
std::optional<std::string> target_of(std::string_view name) {
    std::string path;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") return std::nullopt;
        if (!path.empty()) path += '/';
        path += component;
    }
    if (path.empty()) return std::nullopt;
    return path;
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// After an unpack that succeeded: the destination holds exactly one regular file per regular
// entry name (the last entry of a name wins) with that entry's contents, and the planted link
// unless an entry replaced it.
void check_contents(std::span<const uint8_t> tar_bytes, const fs::path& destination) {
    std::map<std::string, std::string> expected;
    BufferReader source(tar_bytes);
    tar::Reader entries(source);
    while (true) {
        auto entry = entries.next();
        FUZZ_CHECK(entry.has_value());  // the unpack read this far without an error
        if (!*entry) break;
        std::string contents;
        std::vector<uint8_t> buffer(4096);
        while (true) {
            auto got = entries.read_contents(buffer);
            FUZZ_CHECK(got.has_value());
            if (*got == 0) break;
            contents.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        if (!(*entry)->is_regular_file()) continue;
        if (std::optional<std::string> target = target_of((*entry)->name)) {
            expected[*target] = std::move(contents);
        }
    }

    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::end(it); ++it) {
        if (!fs::is_regular_file(it->symlink_status())) continue;
        found[it->path().lexically_relative(destination).string()] = contents_of(it->path());
    }
    FUZZ_CHECK(found == expected);
    FUZZ_CHECK(fs::is_symlink(fs::symlink_status(destination / "link")) ==
               (expected.count("link") == 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(sodium_init() >= 0);
    // A decompression bomb may ask for files of any size: writes past 64 MiB fail (EFBIG) and
    // the unpack reports the error, instead of filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &limit);

    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") / "fuzz-unpack-XXXXXX")
            .string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    scratch_base() = pattern;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(scratch_base(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> archive;
    switch (data[0]) {
        case 0:
            archive.assign(rest.begin(), rest.end());
            break;
        case 1:
            archive = sealed(rest);
            break;
        default: {
            // The decoder gives back exactly what was compressed, and then the end of the data.
            const std::vector<uint8_t> frame = compressed(rest);
            FUZZ_CHECK(decompressed(frame) == std::vector<uint8_t>(rest.begin(), rest.end()));
            archive = sealed(frame);
            break;
        }
    }

    const fs::path scratch = scratch_base() / "run";
    const fs::path destination = scratch / "parent" / "out";
    fs::create_directories(destination);
    fs::create_directory(scratch / "victim");
    fs::create_symlink("../../victim", destination / "link");

    BufferReader reader(archive);
    const bool unpacked = unpack(key(), reader, destination).has_value();
    check_confined(scratch, destination);
    if (unpacked && data[0] >= 2) check_contents(rest, destination);

    fs::remove_all(scratch);
    return 0;
}
