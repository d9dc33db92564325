/*
 * Tests the wire Writer, which appends values little-endian to a byte vector, and the Reader,
 * which decodes them in the same order and reports end of input apart from invalid values; it also
 * checks is_valid_utf8.
 */
#include "util/wire.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace quorvex::wire {
namespace {

TEST(Wire, RoundTripsEveryKindLittleEndian) {
    std::vector<uint8_t> out;
    Writer w(out);
    w.u32(0x01020304);
    w.string("hé");
    w.variant(2);
    w.boolean(true);
    w.i32(-2);
    // 0x01020304 gives 4,3,2,1; "hé" is an 8-byte length 3 then 'h', 0xC3, 0xA9; variant 2 is a
    // u32; true is 1; -2 is 0xFE,0xFF,0xFF,0xFF.
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xC3, 0xA9, 2, 0, 0,
                                    0, 1, 0xFE, 0xFF, 0xFF, 0xFF}),
              out);
    Reader r(out);
    EXPECT_EQ(r.u32().value(), 0x01020304u);
    EXPECT_EQ(r.string().value(), "hé");
    EXPECT_EQ(r.variant(3).value(), 2u);
    EXPECT_TRUE(r.boolean().value());
    EXPECT_EQ(r.i32().value(), -2);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Wire, ErrorsTellEndOfInputFromInvalidValues) {
    std::vector<uint8_t> index = {8, 0, 0, 0};
    // Index 8 fails the bound 0 <= i < 8.
    auto bad = Reader(index).variant(8);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
    EXPECT_EQ(bad.error().outermost(),
              "invalid value: integer `8`, expected variant index 0 <= i < 8");

    // The length says 5 bytes but only one follows, so the read hits end of input.
    std::vector<uint8_t> short_string = {5, 0, 0, 0, 0, 0, 0, 0, 'a'};
    auto eof = Reader(short_string).string();
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);

    std::vector<uint8_t> not_utf8 = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(Reader(not_utf8).string().error().kind(), ErrorKind::Other);
}

TEST(Utf8, RejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},           {"\xE1\x8B\xA4", true},  {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},       {"\xED\xA0\x80", false}, {"\xE1\x8B", false},
        {"\xF4\x90\x80\x80", false}, {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace quorvex::wire
