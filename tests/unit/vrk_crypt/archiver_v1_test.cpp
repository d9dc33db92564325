/*
 * Checks ArchiverV1 end to end. Entries added with add_file are held back until finish, which
 * writes the magic "KOV1" and then one zstd frame of a tar stream, encrypted in encrypt_v1's
 * segment layout. The helpers undo each layer in turn: frame_of strips the magic and decrypts,
 * decompress_single_frame insists on exactly one complete zstd frame, and octal_field reads a
 * header number. A test can then compare the tar bytes with tar::regular_file_header. Further
 * tests cover refused paths, writes before finish and after it, target errors passed up through
 * FailingWriter, and a combo key that cannot be decoded.
 */
#include "vrk_crypt/archiver_v1.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "vrk_crypt/encryption.h"
#include "vrk_crypt/tar.h"

namespace quorvex::vrk_crypt {
namespace {

using testing_support::bytes_of;
using testing_support::fixed_combo_key;

// Whole seconds since the Unix epoch on the system clock; reading it before and after add_file
// brackets the mtime the archiver stamps into each header.
uint64_t wall_seconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The zstd frame of a finished archive (everything after the magic, decrypted).
std::vector<uint8_t> frame_of(const std::vector<uint8_t>& archive) {
    EXPECT_GE(archive.size(), 4u);
    // Decryption starts at the fifth byte, exactly what follows the 4-byte magic.
    std::vector<uint8_t> body(archive.begin() + 4, archive.end());
    BufferReader reader(body);
    auto frame = encryption::decrypt_v1(fixed_combo_key(), reader);
    EXPECT_TRUE(frame.has_value()) << frame.error().chain();
    // On a failed decryption the frame comes back empty, which callers catch with
    // ASSERT_FALSE(frame.empty()) or a size check.
    return frame.value_or(std::vector<uint8_t>{});
}

// Decompresses with libzstd directly, insisting on exactly one frame.
std::vector<uint8_t> decompress_single_frame(const std::vector<uint8_t>& frame) {
    // findFrameCompressedSize measures only the first frame, so equality with the whole buffer
    // rules out a second frame or trailing bytes.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<uint8_t> out;
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    size_t hint = 1;
    std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
    // decompressStream returns 0 once the frame is fully decoded and flushed; until then the loop
    // runs while input is left or output is pending, and hint starts at 1 so the first pass always
    // happens.
    while (input.pos < input.size || hint != 0) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        hint = ZSTD_decompressStream(context, &output, &input);
        EXPECT_FALSE(ZSTD_isError(hint));
        if (ZSTD_isError(hint)) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + output.pos);
        // No output with no input left means the frame is cut short; breaking here leaves hint
        // nonzero for the check below instead of looping forever.
        if (output.pos == 0 && input.pos == input.size) break;
    }
    EXPECT_EQ(hint, 0u) << "frame not complete";
    ZSTD_freeDCtx(context);
    return out;
}

uint64_t octal_field(const uint8_t* field) {
    // Reads a numeric tar field as 11 octal digits, e.g. the mtime at header offset 136.
    return std::stoull(std::string(reinterpret_cast<const char*>(field), 11), nullptr, 8);
}

TEST(ArchiverV1, FinishedArchiveHoldsMagicThenOneEncryptedFrameOfTheTarEntries) {
    std::vector<uint8_t> target;
    BufferWriter writer(target);
    auto archiver = ArchiverV1::create(writer, fixed_combo_key());
    ASSERT_TRUE(archiver.has_value()) << archiver.error().chain();

    const std::string json = "{\"a\": 1}";
    const std::string svg(1300, 's');
    const uint64_t before = wall_seconds();
    ASSERT_TRUE(archiver->add_file("report.json", json).has_value());
    ASSERT_TRUE(archiver->add_file("performance/timeline_axis.svg", svg).has_value());
    const uint64_t after = wall_seconds();
    EXPECT_TRUE(target.empty()) << "nothing may reach the target before finish";

    auto finished = archiver->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().chain();
    ASSERT_GE(target.size(), 4u);
    EXPECT_EQ(std::string(target.begin(), target.begin() + 4), "KOV1");

    const auto frame = frame_of(target);
    ASSERT_FALSE(frame.empty());
    // Each chunk of up to 1000 frame bytes gains a 16-byte tag: a 1500-byte frame becomes two
    // segments, 1500 + 2·16 = 1532 bytes after the magic.
    EXPECT_EQ(target.size() - 4, frame.size() + 16 * ((frame.size() + 999) / 1000));

    const auto tar_bytes = decompress_single_frame(frame);
    // Two entries (header + contents padded to 512) and two zero blocks, nothing else.
    ASSERT_EQ(tar_bytes.size(), 512 + 512 + 512 + 1536 + 1024);
    struct Expected {
        size_t offset;
        std::string name;
        const std::string* contents;
    };
    // The 8-byte JSON takes one content block and the 1300-byte SVG three (1536), so the second
    // header starts at 512 + 512 = 1024.
    for (const Expected& e : {Expected{0, "report.json", &json},
                              Expected{1024, "performance/timeline_axis.svg", &svg}}) {
        SCOPED_TRACE(e.name);
        const uint8_t* header = tar_bytes.data() + e.offset;
        uint64_t mtime = octal_field(header + 136);
        EXPECT_GE(mtime, before);
        EXPECT_LE(mtime, after);
        // Rebuilding the header with the mtime read back makes every other byte, checksum
        // included, comparable byte for byte.
        tar::Block expected = tar::regular_file_header(e.name, e.contents->size(), mtime);
        EXPECT_EQ(0, std::memcmp(header, expected.data(), 512));
        EXPECT_EQ(0, std::memcmp(header + 512, e.contents->data(), e.contents->size()));
        // Contents are zero-padded to a multiple of 512, e.g. 1300 to 1536.
        size_t padded = (e.contents->size() + 511) / 512 * 512;
        for (size_t i = e.contents->size(); i < padded; ++i) ASSERT_EQ(header[512 + i], 0);
    }
    // The final 1024 bytes are the two zero end blocks.
    for (size_t i = tar_bytes.size() - 1024; i < tar_bytes.size(); ++i) {
        ASSERT_EQ(tar_bytes[i], 0);
    }
}

TEST(ArchiverV1, RefusedPathsLeaveTheArchiveAsItWas) {
    std::vector<uint8_t> target;
    BufferWriter writer(target);
    auto archiver = ArchiverV1::create(writer, fixed_combo_key());
    ASSERT_TRUE(archiver.has_value());
    ASSERT_TRUE(archiver->add_file("report.json", "{}").has_value());
    // Too long (101 bytes), absolute, containing .., with an embedded NUL, and empty; each refusal
    // must leave the entries already added untouched.
    for (const std::string& bad :
         {std::string(101, 'p'), std::string("/tmp/x"), std::string("a/../b"),
          std::string("a\0b", 3), std::string("")}) {
        auto status = archiver->add_file(bad, "never stored");
        EXPECT_FALSE(status.has_value()) << "accepted a bad path";
    }
    // A later add still succeeds, so a refusal does not spoil the archiver.
    ASSERT_TRUE(archiver->add_file("after.txt", "ok").has_value());
    ASSERT_TRUE(archiver->finish().has_value());

    const auto tar_bytes = decompress_single_frame(frame_of(target));
    // Only report.json and after.txt, each a header plus one content block, then the end blocks:
    // 4·512 + 1024.
    ASSERT_EQ(tar_bytes.size(), 4 * 512 + 1024);
    // A name shorter than 100 bytes is NUL-terminated inside the header, so it reads as a C
    // string.
    EXPECT_STREQ(reinterpret_cast<const char*>(tar_bytes.data()), "report.json");
    EXPECT_STREQ(reinterpret_cast<const char*>(tar_bytes.data() + 1024), "after.txt");
}

TEST(ArchiverV1, WritesNothingUnlessFinishedAndNothingAfterwards) {
    std::vector<uint8_t> target;
    BufferWriter writer(target);
    {
        // Destroying an archiver without finish must write nothing, even with 5000 bytes pending.
        auto archiver = ArchiverV1::create(writer, fixed_combo_key());
        ASSERT_TRUE(archiver.has_value());
        ASSERT_TRUE(archiver->add_file("report.json", std::string(5000, 'r')).has_value());
    }
    EXPECT_TRUE(target.empty());

    auto archiver = ArchiverV1::create(writer, fixed_combo_key());
    ASSERT_TRUE(archiver.has_value());
    // An archive with no entries still gets the magic and a sealed frame, so the target exceeds 4
    // bytes.
    ASSERT_TRUE(archiver->finish().has_value());
    const size_t size = target.size();
    EXPECT_GT(size, 4u);
    // After finish, add_file and a second finish are both refused, and the target keeps its size.
    EXPECT_FALSE(archiver->add_file("late", "x").has_value());
    EXPECT_FALSE(archiver->finish().has_value());
    EXPECT_EQ(target.size(), size);
}

// A target that fails at a chosen operation, to show that its error comes back unchanged.
class FailingWriter final : public Writer {
  public:
    FailingWriter(int fail_write, bool fail_flush)
        : fail_write_(fail_write), fail_flush_(fail_flush) {}
    // Counts calls from 1; the call whose count equals fail_write_ fails, so 0 never fails and 1
    // fails the first write.
    Status write_all(std::span<const uint8_t> bytes) override {
        if (++writes_ == fail_write_) return make_error(ErrorKind::BrokenPipe, "disk on fire");
        return {};
    }
    Status flush() override {
        if (fail_flush_) return make_error(ErrorKind::Other, "flush refused");
        return {};
    }

  private:
    int fail_write_;
    bool fail_flush_;
    int writes_ = 0;
};

TEST(ArchiverV1, TargetErrorsComeBackUnchanged) {
    struct Case {
        const char* what;
        int fail_write;
        bool fail_flush;
        const char* error;
    };
    // The magic is write 1, so failing write 3 hits a write made after the magic; the flush case
    // fails only after every write succeeded.
    const Case cases[] = {
        {"magic", 1, false, "disk on fire"},
        {"a later segment", 3, false, "disk on fire"},
        {"flush", 0, true, "flush refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailingWriter writer(c.fail_write, c.fail_flush);
        auto archiver = ArchiverV1::create(writer, fixed_combo_key());
        ASSERT_TRUE(archiver.has_value());
        // Random contents do not compress: the frame spans several segments.
        std::vector<uint8_t> noise(5000);
        randombytes_buf(noise.data(), noise.size());
        ASSERT_TRUE(archiver->add_file("noise.bin", noise).has_value());
        auto status = archiver->finish();
        ASSERT_FALSE(status.has_value());
        // The chain must be the writer's message alone, with nothing wrapped around it.
        EXPECT_EQ(status.error().chain(), c.error);
    }
}

TEST(ArchiverV1, BadComboKeyFailsAtFinishWithoutRevealingIt) {
    std::vector<uint8_t> target;
    BufferWriter writer(target);
    const std::string secret = "not*base64*at*all*but*secret";
    // The key text is accepted by create and add_file; it is refused only when finish decodes it.
    auto archiver = ArchiverV1::create(writer, secret);
    ASSERT_TRUE(archiver.has_value());
    ASSERT_TRUE(archiver->add_file("report.json", "{}").has_value());
    auto status = archiver->finish();
    ASSERT_FALSE(status.has_value());
    // "secret" is part of the key text, so finding it in the chain would mean the message leaks
    // the key.
    EXPECT_EQ(status.error().chain().find("secret"), std::string::npos) << status.error().chain();
    // Not even the magic is written when the key is refused.
    EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace quorvex::vrk_crypt
