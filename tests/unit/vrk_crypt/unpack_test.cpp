/*
 * Tests unpack, which reads a "KOV1" archive from a reader and writes its regular files under an
 * existing destination directory. ArchiveFile builds a real archive file with ArchiverV1, and
 * unpack_bytes feeds hand-made archives from memory, often tar streams sealed with seal_archive.
 * tree_of then snapshots the destination for comparison. The cases cover a round trip with file
 * mode and mtime, input that is not an archive of this key, frames and tar streams that do not
 * parse, and paths that would leave the destination. They also cover skipped link and directory
 * entries, repeated unpacking, symbolic links planted in the destination, and a missing
 * destination.
 */
#include "vrk_crypt/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "vrk_crypt/archiver_v1.h"

namespace quorvex::vrk_crypt {
namespace {

namespace fs = std::filesystem;
using testing_support::append_end_of_archive;
using testing_support::append_entry;
using testing_support::append_header;
using testing_support::fixed_combo_key;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::seal_archive;
using testing_support::write_file;

using Files = std::map<std::string, std::string>;

// Every entry under `root`, by relative path: regular files with their contents, anything else
// marked by its kind.
Files tree_of(const fs::path& root) {
    // is_symlink is tested first because is_directory follows links; the iterator does not descend
    // into a linked directory by default, so a link shows as one entry and nothing behind it is
    // read.
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            files[relative] = "<symlink>";
        } else if (entry.is_directory()) {
            files[relative] = "<dir>";
        } else {
            files[relative] = read_file(entry.path());
        }
    }
    return files;
}

// An archive made by ArchiverV1 in a real file, left open at offset 0 for unpacking.
class ArchiveFile {
  public:
    // mkstemp creates a unique file in dir, filling in the XXXXXX in place; the file stays in dir
    // and the descriptor is closed by the destructor.
    ArchiveFile(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& key = fixed_combo_key()) {
        std::string pattern = (dir / "archive-XXXXXX").string();
        fd_ = mkstemp(pattern.data());
        EXPECT_GE(fd_, 0);
        FdWriter target(fd_);
        auto archiver = ArchiverV1::create(target, key);
        EXPECT_TRUE(archiver.has_value());
        for (const auto& [name, contents] : files) {
            auto status = archiver->add_file(name, contents);
            EXPECT_TRUE(status.has_value()) << status.error().chain();
        }
        auto status = archiver->finish();
        EXPECT_TRUE(status.has_value()) << status.error().chain();
        // Writing left the offset at the end of the file; rewinding puts it back at the magic.
        rewind();
    }
    ~ArchiveFile() { close(fd_); }
    void rewind() { EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0); }
    Status unpack_into(const fs::path& destination, const std::string& key = fixed_combo_key()) {
        // Rewinding on every call lets one archive be unpacked many times, since the reader starts
        // at the descriptor's current offset.
        rewind();
        FdReader reader(fd_);
        return unpack(key, reader, destination);
    }

  private:
    int fd_ = -1;
};

// Unpacks in-memory bytes with the fixed test key.
Status unpack_bytes(const std::vector<uint8_t>& bytes, const fs::path& destination) {
    BufferReader reader(bytes);
    return unpack(fixed_combo_key(), reader, destination);
}

TEST(Unpack, WritesBackEveryFileOfAnArchiveInAFile) {
    ScratchDir scratch;
    const fs::path dest = scratch.path() / "out";
    fs::create_directory(dest);
    // A 300000-byte file and an empty one cover large and zero-length contents.
    const std::string big(300000, 'g');
    // One second of slack each way, since the stored mtime has whole-second precision.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    ArchiveFile archive(scratch.path(), {{"report.json", "{\"x\": 1}"},
                                         {"performance/timeline_axis.svg", "<svg/>"},
                                         {"a/b/c/deep.txt", big},
                                         {"empty", ""}});
    const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);

    auto status = archive.unpack_into(dest);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(tree_of(dest), (Files{{"report.json", "{\"x\": 1}"},
                                    {"performance", "<dir>"},
                                    {"performance/timeline_axis.svg", "<svg/>"},
                                    {"a", "<dir>"},
                                    {"a/b", "<dir>"},
                                    {"a/b/c", "<dir>"},
                                    {"a/b/c/deep.txt", big},
                                    {"empty", ""}}));

    // The mode is that of a new file (no bits from the archive) and the time is the entry's.
    mode_t mask = umask(0);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dest / "report.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // before is cut to whole seconds to match tv_sec.
    EXPECT_GE(mtime, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(mtime, after);
}

TEST(Unpack, RefusesWhatIsNotAnArchiveOfThisKey) {
    ScratchDir scratch;
    // Random bytes do not compress: the archive has more than one segment.
    std::vector<uint8_t> noise(3000);
    randombytes_buf(noise.data(), noise.size());
    auto archive = seal_archive(fixed_combo_key(), noise);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string key;
        std::string error;  // empty: only the kind is checked
        ErrorKind kind;
    };
    // Fewer than 4 bytes cannot hold the magic; the magic alone fails because a sealed stream has
    // at least a tag-only last segment; another magic gets the fixed message; another key fails on
    // the first segment.
    const Case cases[] = {
        {"3 bytes", {'K', 'O', 'V'}, fixed_combo_key(), "", ErrorKind::UnexpectedEof},
        {"empty file", {}, fixed_combo_key(), "", ErrorKind::UnexpectedEof},
        {"only the magic",
         {'K', 'O', 'V', '1'},
         fixed_combo_key(),
         "decryption failure, last chunk",
         ErrorKind::Other},
        {"other magic",
         {'K', 'O', 'V', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         fixed_combo_key(),
         "Unrecognizable archive; perhaps it was corrupted somehow?",
         ErrorKind::Other},
        {"another key", archive, fixed_combo_key(7), "decryption failure", ErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferReader reader(c.bytes);
        auto status = unpack(c.key, reader, scratch.path());
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind(), c.kind) << status.error().chain();
        if (!c.error.empty()) {
            EXPECT_EQ(status.error().chain(), c.error);
        }
    }
    // No refused input may leave anything in the destination.
    EXPECT_TRUE(tree_of(scratch.path()).empty());
}

// Authentic archives whose contents are not a whole zstd frame of a tar stream.
TEST(Unpack, ReportsFramesAndTarStreamsThatDoNotParse) {
    ScratchDir scratch;
    const std::string key = fixed_combo_key();
    // Encrypts frame as given, without compressing, so each case controls exactly what decrypts.
    auto sealed = [&key](std::span<const uint8_t> frame) {
        std::vector<uint8_t> archive = {'K', 'O', 'V', '1'};
        BufferWriter writer(archive);
        EXPECT_TRUE(encryption::encrypt_v1(key, frame, writer).has_value());
        return archive;
    };
    std::vector<uint8_t> tar_bytes;
    append_entry(tar_bytes, "report.json", std::string(5000, 'j'));
    append_end_of_archive(tar_bytes);
    std::vector<uint8_t> frame(ZSTD_compressBound(tar_bytes.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), tar_bytes.data(), tar_bytes.size(), 3));
    // Half a valid frame still decrypts, but ends before the zstd frame does.
    const std::vector<uint8_t> half_frame(frame.begin(), frame.begin() + frame.size() / 2);

    // A whole frame of a tar stream that is cut short: the tar reader says where.
    const std::vector<uint8_t> cut_in_header(tar_bytes.begin(), tar_bytes.begin() + 300);
    // 512 + 100 stops 100 bytes into the 5000-byte contents of report.json.
    const std::vector<uint8_t> cut_in_entry(tar_bytes.begin(), tar_bytes.begin() + 512 + 100);
    // A skipped entry (a symbolic link) that declares a size whose padded length wraps around 64
    // bits, followed by what its skip would take for the next header.
    std::vector<uint8_t> unskippable;
    // Its size is 2^64 − 1, whose round-up to a multiple of 512 overflows; unpack must refuse it
    // with the size error, not skip to a wrapped offset.
    append_header(unskippable, "link", std::numeric_limits<uint64_t>::max(), '2');
    append_entry(unskippable, "planted.txt", "read as a header");
    append_end_of_archive(unskippable);

    struct Case {
        const char* what;
        std::vector<uint8_t> archive;
        ErrorKind kind;
        std::string message;  // in the error's chain; empty: not checked
        // The entry being written when the stream ended stays as far as it got; otherwise
        // nothing is written.
        bool partial_entry = false;
    };
    const Case cases[] = {
        {"not zstd", sealed(testing_support::bytes_of("plain text")), ErrorKind::Other, ""},
        {"frame cut short", sealed(half_frame), ErrorKind::UnexpectedEof, ""},
        {"not tar", seal_archive(key, std::vector<uint8_t>(1024, 'x')), ErrorKind::Other, ""},
        {"tar stream cut inside a header", seal_archive(key, cut_in_header),
         ErrorKind::UnexpectedEof, "The tar stream ends inside a header"},
        {"tar stream cut inside an entry", seal_archive(key, cut_in_entry),
         ErrorKind::UnexpectedEof, "The tar stream ends inside an entry", true},
        {"entry size that cannot be skipped", seal_archive(key, unskippable), ErrorKind::Other,
         "Numeric field size of a tar header is too large"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path dest = scratch.path() / std::to_string(i);
        fs::create_directory(dest);
        // Each case unpacks into its own numbered directory, so leftovers from one cannot mask
        // another.
        auto status = unpack_bytes(c.archive, dest);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind(), c.kind) << status.error().chain();
        EXPECT_NE(status.error().chain().find(c.message), std::string::npos)
            << status.error().chain();
        // The cut entry keeps what was written before the stream ended, so only the other cases
        // must leave the directory empty.
        if (!c.partial_entry) {
            EXPECT_TRUE(tree_of(dest).empty());
        }
    }
}

// A whole frame of a tar stream that lacks the two end blocks: the stream ends between
// entries, and every entry is unpacked.
TEST(Unpack, ATarStreamWithoutItsEndBlocksUnpacks) {
    ScratchDir scratch;
    std::vector<uint8_t> tar_bytes;
    append_entry(tar_bytes, "report.json", "{}");
    append_entry(tar_bytes, "flame.svg", std::string(700, 's'));
    // The stream ends right after an entry's padding, where a header would start, and that end is
    // accepted.
    auto status = unpack_bytes(seal_archive(fixed_combo_key(), tar_bytes), scratch.path());
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(tree_of(scratch.path()),
              (Files{{"report.json", "{}"}, {"flame.svg", std::string(700, 's')}}));
}

TEST(Unpack, EveryEntryLandsInsideTheDestinationOrIsSkipped) {
    ScratchDir scratch;
    const fs::path dest = scratch.path() / "out";
    fs::create_directory(dest);
    std::vector<uint8_t> tar_bytes;
    // .. paths are skipped, a leading / is dropped so rooted paths land under out, ./ parts
    // vanish, . and / leave nothing and are skipped, and link and directory entries are skipped,
    // so adir is never made.
    append_entry(tar_bytes, "../escape.txt", "up");
    append_entry(tar_bytes, "a/../../escape2.txt", "up");
    append_entry(tar_bytes, "/rooted/file.txt", "rooted");
    append_entry(tar_bytes, "/top.txt", "top");
    append_entry(tar_bytes, "./dot/./x.txt", "dot");
    append_entry(tar_bytes, ".", "nothing left");
    append_entry(tar_bytes, "/", "nothing left");
    append_entry(tar_bytes, "link", "/etc/passwd", '2');  // a symbolic link entry
    append_entry(tar_bytes, "adir/", "", '5');            // a directory entry
    append_entry(tar_bytes, "report.json", "{}");
    append_end_of_archive(tar_bytes);

    auto status = unpack_bytes(seal_archive(fixed_combo_key(), tar_bytes), dest);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    // The tree is taken from scratch, not out, so anything written beside out would show up.
    EXPECT_EQ(tree_of(scratch.path()), (Files{{"out", "<dir>"},
                                              {"out/rooted", "<dir>"},
                                              {"out/rooted/file.txt", "rooted"},
                                              {"out/top.txt", "top"},
                                              {"out/dot", "<dir>"},
                                              {"out/dot/x.txt", "dot"},
                                              {"out/report.json", "{}"}}));
}

TEST(Unpack, UnpackingAgainReplacesEveryFile) {
    ScratchDir scratch;
    const fs::path dest = scratch.path() / "out";
    fs::create_directory(dest);
    ArchiveFile first(scratch.path(), {{"report.json", "first"}, {"p/q.svg", "first svg"}});
    ArchiveFile second(scratch.path(), {{"report.json", "second"}, {"p/q.svg", "2"}});

    ASSERT_TRUE(first.unpack_into(dest).has_value());
    // Files left read-only are replaced too.
    fs::permissions(dest / "report.json", fs::perms::owner_read);
    auto status = second.unpack_into(dest);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(tree_of(dest), (Files{{"report.json", "second"}, {"p", "<dir>"}, {"p/q.svg", "2"}}));

    // Here p/q.svg grows from 1 byte back to 9 after shrinking before, so replacement works both
    // ways.
    status = first.unpack_into(dest);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(tree_of(dest),
              (Files{{"report.json", "first"}, {"p", "<dir>"}, {"p/q.svg", "first svg"}}));
}

TEST(Unpack, SymbolicLinksPlantedInTheDestinationAreNeverFollowed) {
    ScratchDir scratch;
    const fs::path dest = scratch.path() / "out";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directory(dest);
    fs::create_directory(outside);
    write_file(outside / "victim.txt", "precious");
    // A link to an existing file, a link to a directory outside, and a dangling link.
    fs::create_symlink(outside / "victim.txt", dest / "report.json");
    fs::create_symlink(outside, dest / "performance");
    fs::create_symlink(outside / "missing.txt", dest / "dangling.txt");

    ArchiveFile archive(scratch.path(), {{"report.json", "from the archive"},
                                         {"dangling.txt", "also from the archive"},
                                         {"performance/flame.svg", "svg"}});
    // Entries come in order report.json, dangling.txt, then performance/flame.svg, so both file
    // links are handled before the directory link stops the unpack.
    auto status = archive.unpack_into(dest);
    ASSERT_FALSE(status.has_value()) << "unpacked through a symbolic link";
    EXPECT_NE(status.error().chain().find("performance"), std::string::npos)
        << status.error().chain();

    // The links to files were replaced by regular files; nothing changed outside.
    EXPECT_EQ(tree_of(outside), (Files{{"victim.txt", "precious"}}));
    // performance stays a link, and nothing was written through it into outside.
    EXPECT_EQ(tree_of(dest), (Files{{"report.json", "from the archive"},
                                    {"dangling.txt", "also from the archive"},
                                    {"performance", "<symlink>"}}));
}

TEST(Unpack, DestinationMustExist) {
    ScratchDir scratch;
    ArchiveFile archive(scratch.path(), {{"report.json", "{}"}});
    const fs::path missing = scratch.path() / "missing";
    auto status = archive.unpack_into(missing);
    ASSERT_FALSE(status.has_value());
    // A missing destination gives NotFound, and unpack does not create it.
    EXPECT_EQ(status.error().kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace quorvex::vrk_crypt
