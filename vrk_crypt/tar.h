#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "vrk_crypt/io.h"

// The tar format of the report archive: GNU headers for regular files, no directory entries, no
// extended headers, the name in the 100-byte name field.
namespace quorvex::vrk_crypt::tar {

inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kNameFieldSize = 100;
using Block = std::array<uint8_t, kBlockSize>;

// Entry type flags the reader tells apart.
inline constexpr uint8_t kTypeRegular = '0';
inline constexpr uint8_t kTypeRegularOld = '\0';
inline constexpr uint8_t kTypeGnuLongName = 'L';

// The name stored for an archive path: "." and empty components dropped, components joined by
// "/", a trailing "/" kept. Errors (naming the problem and the path): no component, absolute,
// a ".." component, a NUL byte, longer than 100 bytes.
Result<std::string> entry_name(std::string_view path);

// The header of a regular file with the given (already checked) name. Sizes and times of 8^11
// and more are stored in the GNU base-256 form.
Block regular_file_header(std::string_view name, uint64_t size, uint64_t mtime);

// The zero bytes that pad `size` bytes of contents to a whole block.
inline size_t padding_for(uint64_t size) {
    return static_cast<size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

struct EntryHeader {
    std::string name;
    uint8_t type = kTypeRegular;
    uint64_t size = 0;
    uint64_t mtime = 0;

    bool is_regular_file() const { return type == kTypeRegular || type == kTypeRegularOld; }
};

// Reads the entries of a tar stream in order. Accepts plain, ustar (name prefix) and GNU (long
// names, base-256 numbers) headers, and checks each header's checksum.
class Reader {
  public:
    explicit Reader(ByteSource& source) : source_(&source) {}

    // The next entry's header, or nothing at the end of the archive. Contents of the previous
    // entry that were not read are skipped.
    Result<std::optional<EntryHeader>> next();

    // Reads up to `buffer.size()` bytes of the current entry's contents; 0 at its end.
    Result<size_t> read_contents(std::span<uint8_t> buffer);

  private:
    Status skip_rest_of_entry();
    Result<std::optional<Block>> read_header_block();

    ByteSource* source_;
    uint64_t remaining_ = 0;
    size_t padding_ = 0;
    bool done_ = false;
};

}  // namespace quorvex::vrk_crypt::tar
