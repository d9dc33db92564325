/*
 * Writes and reads the tar layout of the report archive. `entry_name` normalises a relative path,
 * and `regular_file_header` fills a header block with the name, size, time, type, the "ustar "
 * magic and the checksum. Reader walks a `ByteSource`: `next` skips what is left of the previous
 * entry, verifies a header and folds a GNU long-name entry into the entry that follows.
 * `read_contents` then serves that entry's bytes. `remaining_` and `padding_` carry the unread
 * part of the current entry between these calls, and an all-zero block or a clean end sets
 * `done_`.
 */
#include "vrk_crypt/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace quorvex::vrk_crypt::tar {

namespace {

// Header field offsets and sizes.
constexpr size_t kName = 0;
constexpr size_t kSize = 124;
constexpr size_t kNumberField = 12;
constexpr size_t kMtime = 136;
constexpr size_t kChecksum = 148;
constexpr size_t kChecksumField = 8;
constexpr size_t kTypeFlag = 156;
constexpr size_t kMagic = 257;
constexpr size_t kVersion = 263;
constexpr size_t kPrefix = 345;
constexpr size_t kPrefixField = 155;

// Octal fields hold 11 digits; larger values need the base-256 form.
constexpr uint64_t kOctalLimit = uint64_t{1} << 33;

// Longest GNU long name accepted when reading.
constexpr uint64_t kMaxLongName = 64 * 1024;

// The path as it goes into an error text: printable ASCII kept, everything else escaped.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // The result is printed between quotes, so a quote or backslash gets a backslash before
        // it. A byte 0x0a becomes \x0a.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

void write_octal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 digits, zero-padded on the left, then a NUL.
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = 0;
}

void write_number(uint8_t* field, uint64_t value) {
    // Eleven octal digits hold values below 2^33. Larger ones use base-256: the 0x80 marker, then
    // the value big-endian in the last 8 bytes.
    if (value < kOctalLimit) {
        write_octal(field, kNumberField, value);
        return;
    }
    std::memset(field, 0, kNumberField);
    field[0] = 0x80;
    for (size_t i = 0; i < 8; ++i) {
        field[kNumberField - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t checksum_of(const Block& block) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        bool in_field = i >= kChecksum && i < kChecksum + kChecksumField;
        // The checksum field counts as eight spaces, which is how it stands while the header is
        // summed before it is filled. Writer and reader therefore agree.
        sum += in_field ? uint64_t{' '} : block[i];
    }
    return sum;
}

Result<uint64_t> parse_number(const uint8_t* field, size_t width, std::string_view what) {
    if (field[0] & 0x80) {
        // Base-256: the remaining bits, big-endian. Anything above 64 bits is refused.
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            uint8_t byte = i == 0 ? static_cast<uint8_t>(field[0] & 0x7f) : field[i];
            // A value whose top byte is already set would lose bits in the shift, so at most eight
            // significant bytes are accepted.
            if (value >> 56)
                return make_error("Numeric field {} of a tar header is too large", what);
            value = (value << 8) | byte;
        }
        return value;
    }
    size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == 0)) ++i;
    uint64_t value = 0;
    bool any = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        // A set bit among the top three would overflow in value * 8.
        if (value >> 61) return make_error("Numeric field {} of a tar header is too large", what);
        value = value * 8 + (field[i] - '0');
        any = true;
    }
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != 0) {
            return make_error("Numeric field {} of a tar header is not octal", what);
        }
    }
    if (!any && what != "mtime") {
        // An empty size or checksum field is a damaged header; an empty time is merely absent.
        return make_error("Numeric field {} of a tar header is empty", what);
    }
    return value;
}

std::string_view field_text(const Block& block, size_t offset, size_t width) {
    const char* start = reinterpret_cast<const char*>(block.data() + offset);
    // A field that fills its whole width has no NUL, so strnlen stops at the width.
    return std::string_view(start, strnlen(start, width));
}

}  // namespace

Result<std::string> entry_name(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return make_error("paths in archives must not contain NUL bytes: \"{}\"", printable(path));
    }
    if (!path.empty() && path.front() == '/') {
        return make_error("paths in archives must be relative: \"{}\"", printable(path));
    }
    std::string name;
    size_t start = 0;
    // The <= lets the component after the last slash be visited; start = end + 1 then passes the
    // size and ends the loop. "a//./b" becomes "a/b".
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            return make_error("paths in archives must not have \"..\": \"{}\"", printable(path));
        }
        if (!name.empty()) name += '/';
        name += component;
    }
    if (name.empty()) {
        return make_error("paths in archives must have at least one component: \"{}\"",
                          printable(path));
    }
    // A trailing slash is kept, so "dir/" stays "dir/"; the length limit below counts it.
    if (path.back() == '/') name += '/';
    if (name.size() > kNameFieldSize) {
        return make_error("path is longer than {} bytes in the archive: \"{}\"", kNameFieldSize,
                          printable(path));
    }
    return name;
}

Block regular_file_header(std::string_view name, uint64_t size, uint64_t mtime) {
    Block block{};
    // A name exactly as wide as the field keeps no NUL; `field_text` reads it back correctly.
    std::memcpy(block.data() + kName, name.data(), std::min(name.size(), kNameFieldSize));
    write_number(block.data() + kSize, size);
    write_number(block.data() + kMtime, mtime);
    block[kTypeFlag] = kTypeRegularOld;
    std::memcpy(block.data() + kMagic, "ustar ", 6);
    std::memcpy(block.data() + kVersion, " ", 2);  // a space, then the NUL
    // The checksum is computed last, over the finished block, while its own field is still zero.
    write_octal(block.data() + kChecksum, kChecksumField, checksum_of(block));
    return block;
}

Result<std::optional<Block>> Reader::read_header_block() {
    Block block;
    size_t filled = 0;
    while (filled < kBlockSize) {
        size_t got = QUORVEX_TRY(source_->read(std::span(block).subspan(filled)));
        if (got == 0) {
            if (filled == 0) return std::nullopt;  // the stream ends between entries
            return make_error(ErrorKind::UnexpectedEof, "The tar stream ends inside a header");
        }
        filled += got;
    }
    return block;
}

Status Reader::skip_rest_of_entry() {
    uint8_t scratch[4096];
    // Discards whatever the caller left unread of the current entry's contents, plus its padding,
    // one scratch buffer at a time.
    uint64_t left = remaining_ + padding_;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch));
        QUORVEX_TRY(read_exact(*source_, std::span(scratch, want)));
        left -= want;
    }
    remaining_ = 0;
    padding_ = 0;
    return {};
}

Result<std::optional<EntryHeader>> Reader::next() {
    // Once the end marker has been seen, further calls return nothing without reading.
    if (done_) return std::nullopt;
    QUORVEX_TRY(skip_rest_of_entry());
    std::optional<std::string> long_name;
    while (true) {
        auto block = QUORVEX_TRY(read_header_block());
        if (!block || std::all_of(block->begin(), block->end(), [](uint8_t b) { return b == 0; })) {
            done_ = true;
            return std::nullopt;
        }
        uint64_t stored =
            QUORVEX_TRY(parse_number(block->data() + kChecksum, kChecksumField, "checksum"));
        if (stored != checksum_of(*block)) {
            return make_error("Tar header checksum mismatch");
        }
        EntryHeader header;
        header.type = (*block)[kTypeFlag];
        header.size = QUORVEX_TRY(parse_number(block->data() + kSize, kNumberField, "size"));
        // The contents and their padding are skipped by count: a size whose padded length does
        // not fit in 64 bits would wrap, and the contents would be read as the next header.
        if (header.size > std::numeric_limits<uint64_t>::max() - padding_for(header.size)) {
            return make_error("Numeric field size of a tar header is too large");
        }
        header.mtime = QUORVEX_TRY(parse_number(block->data() + kMtime, kNumberField, "mtime"));
        // These are set before the long-name branch, which then reads the contents itself and
        // leaves only the padding to skip.
        remaining_ = header.size;
        padding_ = padding_for(header.size);

        if (header.type == kTypeGnuLongName) {
            // The contents are the name of the entry that follows.
            if (header.size > kMaxLongName) return make_error("Tar long name is too long");
            // The cap keeps a damaged size field from driving a huge allocation.
            std::string name(static_cast<size_t>(header.size), '\0');
            QUORVEX_TRY(read_exact(
                *source_, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())));
            remaining_ = 0;
            QUORVEX_TRY(skip_rest_of_entry());
            // The name ends at its first NUL, if it has one.
            name.resize(strnlen(name.data(), name.size()));
            long_name = std::move(name);
            continue;
        }

        if (long_name) {
            header.name = std::move(*long_name);
        } else {
            header.name = std::string(field_text(*block, kName, kNameFieldSize));
            // POSIX ustar keeps the start of a long path in the prefix field.
            if (std::memcmp(block->data() + kMagic, "ustar\0", 6) == 0) {
                std::string_view prefix = field_text(*block, kPrefix, kPrefixField);
                if (!prefix.empty()) header.name = fmt::format("{}/{}", prefix, header.name);
            }
        }
        return header;
    }
}

Result<size_t> Reader::read_contents(std::span<uint8_t> buffer) {
    if (remaining_ == 0 || buffer.empty()) return 0;
    // Reads no further than the entry's end, so the padding stays for `skip_rest_of_entry`. A
    // short read is passed on; only 0 is an error.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_));
    size_t got = QUORVEX_TRY(source_->read(buffer.first(want)));
    if (got == 0) {
        return make_error(ErrorKind::UnexpectedEof, "The tar stream ends inside an entry");
    }
    remaining_ -= got;
    return got;
}

}  // namespace quorvex::vrk_crypt::tar
