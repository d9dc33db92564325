#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.h"
#include "vrk_crypt/io.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace quorvex::vrk_crypt {

// Compresses everything written to it into one zstd frame held in memory.
class ZstdEncoder {
  public:
    // `initial_capacity` is reserved for the compressed bytes; every other parameter than the
    // level is the library's default.
    static Result<ZstdEncoder> create(int level, size_t initial_capacity);

    ZstdEncoder(ZstdEncoder&&) noexcept = default;
    ZstdEncoder& operator=(ZstdEncoder&&) noexcept = default;
    ~ZstdEncoder();

    Status write(std::span<const uint8_t> bytes);
    // Ends the frame and hands over the compressed bytes; the encoder is empty afterwards.
    Result<std::vector<uint8_t>> finish();

    // The compressed bytes produced so far.
    size_t compressed_size() const { return out_.size(); }

  private:
    struct Free {
        void operator()(ZSTD_CCtx_s* context) const;
    };
    ZstdEncoder() = default;
    Status compress(std::span<const uint8_t> bytes, bool end);

    std::unique_ptr<ZSTD_CCtx_s, Free> context_;
    std::unique_ptr<uint8_t[]> staging_;
    size_t staging_size_ = 0;
    std::vector<uint8_t> out_;
};

// Decompresses zstd data held in memory, front to back. The data must end with a complete
// frame; data that ends inside a frame gives an UnexpectedEof error.
class ZstdDecoder final : public ByteSource {
  public:
    static Result<ZstdDecoder> create(std::span<const uint8_t> compressed);

    ZstdDecoder(ZstdDecoder&&) noexcept = default;
    ZstdDecoder& operator=(ZstdDecoder&&) noexcept = default;
    ~ZstdDecoder() override;

    Result<size_t> read(std::span<uint8_t> buffer) override;

  private:
    struct Free {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    ZstdDecoder() = default;

    std::unique_ptr<ZSTD_DCtx_s, Free> context_;
    std::span<const uint8_t> input_;
    size_t consumed_ = 0;
    // The decoder's last hint: 0 once a frame has been completely decoded and flushed.
    size_t pending_ = 1;
};

}  // namespace quorvex::vrk_crypt
