#include "vrk_crypt/zstd_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex::vrk_crypt {
namespace {

std::vector<uint8_t> compress(const std::string& text) {
    auto encoder = ZstdEncoder::create(3, 0);
    EXPECT_TRUE(encoder.has_value());
    EXPECT_TRUE(
        encoder->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
            .has_value());
    auto frame = encoder->finish();
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(std::vector<uint8_t>{});
}

// Reads with a buffer of `chunk` bytes until the end of the data or an error.
Result<std::string> read_all(ZstdDecoder& decoder, size_t chunk) {
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    while (true) {
        size_t got = QUORVEX_TRY(decoder.read(buffer));
        if (got == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
}

// The end of a complete frame is the end of the data, also when the reader asks again after the
// last byte (as a reader that drains its source to the end does). The cases: an empty frame, a
// frame read in one piece, and one read in pieces much smaller than it.
TEST(ZstdDecoderTest, EndsCleanlyAfterACompleteFrame) {
    const std::string long_text(100'000, 'q');
    const struct {
        std::string text;
        size_t chunk;
    } cases[] = {{"", 64}, {"the report", 4096}, {long_text, 7}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> frame = compress(c.text);
        auto decoder = ZstdDecoder::create(frame);
        ASSERT_TRUE(decoder.has_value());
        Result<std::string> text = read_all(*decoder, c.chunk);
        ASSERT_TRUE(text.has_value()) << text.error().chain();
        EXPECT_EQ(*text, c.text);
        std::vector<uint8_t> buffer(16);
        auto again = decoder->read(buffer);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, 0u);
    }
}

// Data that stops inside the frame (or holds nothing at all) is cut short.
TEST(ZstdDecoderTest, DataEndingInsideAFrameIsUnexpectedEof) {
    std::vector<uint8_t> frame = compress(std::string(5000, 'x') + "tail");
    for (size_t keep : {size_t{0}, size_t{3}, frame.size() - 1}) {
        std::vector<uint8_t> cut(frame.begin(), frame.begin() + keep);
        auto decoder = ZstdDecoder::create(cut);
        ASSERT_TRUE(decoder.has_value());
        Result<std::string> text = read_all(*decoder, 4096);
        ASSERT_FALSE(text.has_value()) << "kept " << keep << " bytes";
        EXPECT_EQ(text.error().kind(), ErrorKind::UnexpectedEof) << text.error().chain();
    }
}

}  // namespace
}  // namespace quorvex::vrk_crypt
