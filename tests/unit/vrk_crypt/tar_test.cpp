/*
 * Tests the tar module: regular_file_header's exact 512-byte blocks, entry_name's normalising and
 * refusing of archive paths, and Reader, which walks a stream through next and read_contents.
 * Expected headers are built with block_of, which copies byte strings to fixed offsets of a zeroed
 * block, so every byte not named must be zero. Streams for the reader come from append_entry and
 * append_end_of_archive. Extra blocks are built by hand for GNU long names, ustar prefixes and
 * base-256 numbers.
 */
#include "vrk_crypt/tar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive_fixtures.h"

namespace quorvex::vrk_crypt::tar {
namespace {

using testing_support::append_end_of_archive;
using testing_support::append_entry;

// A byte string and the header offset where it starts; std::string keeps embedded NULs written as
// "\0"s.
struct Field {
    size_t offset;
    std::string bytes;
};

Block block_of(const std::vector<Field>& fields) {
    Block block{};
    for (const Field& f : fields)
        std::memcpy(block.data() + f.offset, f.bytes.data(), f.bytes.size());
    return block;
}

// The expected headers are written out field by field, checksums worked out by hand.
TEST(TarHeader, BytesOfARegularFileEntry) {
    using namespace std::string_literals;
    // Name at 0; size at 124 and mtime at 136 as 11 octal digits plus NUL; checksum at 148 as 7
    // digits plus NUL; then "ustar " at 257 and " \0" at 263, the older GNU magic and version.
    Block expected = block_of({
        {0, "report.json"},
        {124, "00000000005\0"s},
        {136, "14524770400\0"s},
        {148, "0006072\0"s},
        {257, "ustar "},
        {263, " \0"s},
    });
    EXPECT_EQ(regular_file_header("report.json", 5, 1700000000), expected);
}

TEST(TarHeader, FullNameFieldAndBase256Size) {
    using namespace std::string_literals;
    const std::string name(100, 'a');
    // 2^33 needs 12 octal digits while 11 reach only 2^33 − 1, so the size is base 256: 0x80 in
    // the first byte, then the value big-endian, with 0x02 at the byte worth 2^32.
    Block expected = block_of({
        {0, name},  // no terminating NUL at exactly 100 bytes
        {124, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s},
        {136, "00000000000\0"s},
        {148, "0025745\0"s},
        {257, "ustar "},
        {263, " \0"s},
    });
    EXPECT_EQ(regular_file_header(name, uint64_t{1} << 33, 0), expected);
}

TEST(TarEntryName, NormalisesOrRefusesPaths) {
    struct Case {
        std::string path;
        std::string name;  // empty: refused
    };
    // ./ and empty components are dropped and a trailing slash kept; the 100-byte limit applies
    // after that, so "./" plus 100 characters passes; absolute paths, .., NUL or nothing left are
    // refused.
    const Case cases[] = {
        {"report.json", "report.json"},
        {"performance/timeline_axis.svg", "performance/timeline_axis.svg"},
        {"./a/./b", "a/b"},
        {"a//b", "a/b"},
        {"dir/", "dir/"},
        {std::string(100, 'x'), std::string(100, 'x')},
        {"./" + std::string(100, 'x'), std::string(100, 'x')},
        {std::string(101, 'x'), ""},
        {"", ""},
        {".", ""},
        {"./", ""},
        {"/etc/passwd", ""},
        {"/", ""},
        {"..", ""},
        {"a/../b", ""},
        {"a/..", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto name = entry_name(c.path);
        if (c.name.empty()) {
            EXPECT_FALSE(name.has_value()) << *name;
        } else {
            ASSERT_TRUE(name.has_value()) << name.error().chain();
            EXPECT_EQ(*name, c.name);
        }
    }
}

TEST(TarEntryName, ErrorsNameTheProblemAndThePath) {
    struct Case {
        std::string path;
        std::string problem;
        std::string shown;
    };
    // The NUL is shown escaped as \x00 and the empty path as a quoted "", so the message stays
    // printable.
    const Case cases[] = {
        {"/abs/x", "relative", "/abs/x"},
        {"a/../b", "..", "a/../b"},
        {std::string(101, 'q'), "longer than 100", std::string(101, 'q')},
        {std::string("a\0b", 3), "NUL", "a\\x00b"},
        {"", "at least one component", "\"\""},
    };
    for (const Case& c : cases) {
        auto name = entry_name(c.path);
        ASSERT_FALSE(name.has_value());
        const std::string text = name.error().chain();
        EXPECT_NE(text.find(c.problem), std::string::npos) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
}

TEST(TarReader, ReadsEntriesBackWithTheirSizesAndContents) {
    // Sizes 0, 1, 511, 512 and 513 probe the block boundary: the contents take 0, 1, 1, 1 and 2
    // blocks.
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one", "x"},
        {"a/511", std::string(511, 'a')},
        {"b/c/512", std::string(512, 'b')},
        {"513", std::string(513, 'c')},
    };
    std::vector<uint8_t> bytes;
    for (const auto& [name, contents] : files) append_entry(bytes, name, contents, '\0', 42);
    append_end_of_archive(bytes);

    BufferReader source(bytes);
    Reader reader(source);
    for (const auto& [name, contents] : files) {
        auto entry = reader.next();
        ASSERT_TRUE(entry.has_value()) << entry.error().chain();
        ASSERT_TRUE(entry->has_value());
        EXPECT_EQ((*entry)->name, name);
        EXPECT_EQ((*entry)->size, contents.size());
        EXPECT_EQ((*entry)->mtime, 42u);
        EXPECT_TRUE((*entry)->is_regular_file());
        std::string read;
        uint8_t buffer[100];
        // read_contents returns 0 once the entry is exhausted; the 100-byte buffer makes longer
        // entries take several calls.
        while (true) {
            auto got = reader.read_contents(buffer);
            ASSERT_TRUE(got.has_value()) << got.error().chain();
            if (*got == 0) break;
            read.append(reinterpret_cast<char*>(buffer), *got);
        }
        EXPECT_EQ(read, contents);
    }
    // After the end blocks, next succeeds with no entry, which is distinct from an error.
    auto end = reader.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TEST(TarReader, SkipsUnreadContents) {
    std::vector<uint8_t> bytes;
    // 700 bytes fill two blocks; after reading just 10, next must skip the other 690 plus padding
    // to reach the second header.
    append_entry(bytes, "first", std::string(700, 'f'));
    append_entry(bytes, "second", "s");
    append_end_of_archive(bytes);
    BufferReader source(bytes);
    Reader reader(source);
    ASSERT_EQ((*reader.next())->name, "first");
    uint8_t partial[10];
    ASSERT_EQ(*reader.read_contents(partial), 10u);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->name, "second");
}

TEST(TarReader, UnderstandsGnuLongNamesAndUstarPrefixes) {
    const std::string long_name = std::string(150, 'n') + "/file";
    std::vector<uint8_t> bytes;
    // A type 'L' entry carries the full name, NUL included, for the next header, whose own name
    // short-name gets replaced.
    append_entry(bytes, "././@LongLink", long_name + std::string(1, '\0'), 'L');
    append_entry(bytes, "short-name", "long");

    // A ustar header with magic "ustar\0" and version "00", whose prefix field at 345 is joined to
    // the name with a slash.
    Block ustar = regular_file_header("leaf", 1, 0);
    std::memcpy(ustar.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memcpy(ustar.data() + 345, "some/prefix", 11);
    // The checksum is the sum of all 512 bytes with its own 8 bytes counted as spaces, written as
    // 7 octal digits and a NUL.
    std::fill(ustar.begin() + 148, ustar.begin() + 156, ' ');
    unsigned sum = 0;
    for (uint8_t b : ustar) sum += b;
    snprintf(reinterpret_cast<char*>(ustar.data() + 148), 8, "%07o", sum);
    bytes.insert(bytes.end(), ustar.begin(), ustar.end());
    // One content byte, padded out to a full block.
    bytes.push_back('u');
    bytes.resize(bytes.size() + 511, 0);
    append_end_of_archive(bytes);

    BufferReader source(bytes);
    Reader reader(source);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ((*first)->name, long_name);
    EXPECT_EQ((*first)->size, 4u);
    auto second = reader.next();
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    EXPECT_EQ((*second)->name, "some/prefix/leaf");
}

TEST(TarReader, RejectsDamagedOrTruncatedStreams) {
    std::vector<uint8_t> good;
    append_entry(good, "file", std::string(600, 'z'));
    append_end_of_archive(good);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool eof;
    };
    auto damaged = good;
    // Flipping 0x20 turns the 'e' of "file" into 'E', changing the byte sum.
    damaged[3] ^= 0x20;  // a name byte: the checksum no longer matches
    // A bad checksum is a format error, not an end of file; cutting at 300 lands inside the first
    // header and at 612 inside the 600-byte contents, both UnexpectedEof.
    const Case cases[] = {
        {"checksum", damaged, false},
        {"inside the header", {good.begin(), good.begin() + 300}, true},
        {"inside the contents", {good.begin(), good.begin() + 512 + 100}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferReader source(c.bytes);
        Reader reader(source);
        // Drains every entry fully, so the error may come from either next or read_contents.
        Status status = [&]() -> Status {
            while (true) {
                auto entry = QUORVEX_TRY(reader.next());
                if (!entry) return {};
                uint8_t buffer[256];
                while (QUORVEX_TRY(reader.read_contents(buffer)) > 0) {
                }
            }
        }();
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind() == ErrorKind::UnexpectedEof, c.eof)
            << status.error().chain();
    }
}

TEST(TarReader, ReadsBase256Sizes) {
    // 2^40 + 3 and 2^35 both pass the 11-digit octal limit of 2^33 − 1, so both fields are base
    // 256; only next is called, so no contents or end blocks are needed.
    Block header = regular_file_header("huge", (uint64_t{1} << 40) + 3, uint64_t{1} << 35);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    BufferReader source(bytes);
    Reader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry.has_value()) << entry.error().chain();
    EXPECT_EQ((*entry)->size, (uint64_t{1} << 40) + 3);
    EXPECT_EQ((*entry)->mtime, uint64_t{1} << 35);
}

}  // namespace
}  // namespace quorvex::vrk_crypt::tar
