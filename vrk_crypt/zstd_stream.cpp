/*
 * Adapts zstd's streaming API to in-memory buffers. The encoder feeds each write through a fixed
 * staging buffer of the library's recommended output size and appends the produced bytes to one
 * growing vector. finish() ends the frame, gives up the vector and releases the context, so any
 * later call reports that the encoder was finished. The decoder walks a borrowed span front to
 * back, keeping how much input it consumed and the library's last hint. From these it tells a
 * cleanly ended frame from data cut short.
 */
#include "vrk_crypt/zstd_stream.h"

#include <zstd.h>

#include <new>

namespace quorvex::vrk_crypt {

namespace {

std::unexpected<Error> zstd_error(std::string_view what, size_t code) {
    return make_error("{}: {}", what, ZSTD_getErrorName(code));
}

}  // namespace

void ZstdEncoder::Free::operator()(ZSTD_CCtx_s* context) const { ZSTD_freeCCtx(context); }

ZstdEncoder::~ZstdEncoder() = default;

Result<ZstdEncoder> ZstdEncoder::create(int level, size_t initial_capacity) {
    ZstdEncoder encoder;
    encoder.context_.reset(ZSTD_createCCtx());
    if (!encoder.context_) {
        return make_error("Failed to create the zstd compression context");
    }
    size_t code = ZSTD_CCtx_setParameter(encoder.context_.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(code)) {
        return zstd_error("Failed to set the zstd compression level", code);
    }
    // Allocation failures here and in compress are turned into errors instead of escaping as
    // exceptions.
    try {
        encoder.staging_size_ = ZSTD_CStreamOutSize();
        encoder.staging_ = std::make_unique<uint8_t[]>(encoder.staging_size_);
        encoder.out_.reserve(initial_capacity);
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory while creating the zstd encoder");
    }
    return encoder;
}

Status ZstdEncoder::compress(std::span<const uint8_t> bytes, bool end) {
    // A null context_ is the marker finish() leaves behind.
    if (!context_) return make_error("The zstd encoder was already finished");
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
    while (true) {
        // The staging buffer is reused on every pass, and only its first output.pos bytes are
        // copied out.
        ZSTD_outBuffer output{staging_.get(), staging_size_, 0};
        size_t remaining = ZSTD_compressStream2(context_.get(), &output, &input, directive);
        if (ZSTD_isError(remaining)) return zstd_error("zstd compression failed", remaining);
        try {
            out_.insert(out_.end(), staging_.get(), staging_.get() + output.pos);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory while compressing the archive");
        }
        // With e_continue the call consumes all input unless the output buffer filled up; with
        // e_end it returns 0 once the frame is completely flushed.
        bool done = end ? remaining == 0 : input.pos == input.size && output.pos < output.size;
        if (done) return {};
    }
}

Status ZstdEncoder::write(std::span<const uint8_t> bytes) {
    // An empty write returns before reaching the library.
    if (bytes.empty()) return {};
    return compress(bytes, false);
}

Result<std::vector<uint8_t>> ZstdEncoder::finish() {
    QUORVEX_TRY(compress({}, true));
    context_.reset();
    staging_.reset();
    // The frame's bytes are handed to the caller, leaving out_ empty.
    return std::move(out_);
}

void ZstdDecoder::Free::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

ZstdDecoder::~ZstdDecoder() = default;

Result<ZstdDecoder> ZstdDecoder::create(std::span<const uint8_t> compressed) {
    ZstdDecoder decoder;
    decoder.context_.reset(ZSTD_createDCtx());
    if (!decoder.context_) {
        return make_error("Failed to create the zstd decompression context");
    }
    decoder.input_ = compressed;
    return decoder;
}

Result<size_t> ZstdDecoder::read(std::span<uint8_t> buffer) {
    // An empty buffer returns 0 before any decoding.
    if (buffer.empty()) return 0;
    // The frame is complete and nothing follows it: the end of the data. (Asked again, the
    // library would take the missing input for the start of a next frame and its hint would
    // read as a frame cut short.)
    if (pending_ == 0 && consumed_ == input_.size()) return 0;
    // Decoding resumes where the previous call stopped in the same span.
    ZSTD_inBuffer input{input_.data(), input_.size(), consumed_};
    while (true) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        size_t hint = ZSTD_decompressStream(context_.get(), &output, &input);
        consumed_ = input.pos;
        if (ZSTD_isError(hint)) return zstd_error("Invalid zstd data", hint);
        pending_ = hint;
        // A pass can consume input, such as a frame header, without producing output, so the loop
        // only returns once bytes are written or the input is exhausted.
        if (output.pos > 0) return output.pos;
        // With all input used and nothing produced, a zero hint means the frame ended exactly
        // here. A non-zero hint, as for data cut in mid-frame, means more input was expected.
        // Because pending_ starts at 1, an empty span reaches this check instead of the early end
        // test.
        if (input.pos == input.size) {
            if (pending_ == 0) return 0;
            return make_error(ErrorKind::UnexpectedEof, "The zstd data ends inside a frame");
        }
    }
}

}  // namespace quorvex::vrk_crypt
