#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "vrk_crypt/archiver.h"
#include "vrk_crypt/io.h"
#include "vrk_crypt/zstd_stream.h"

namespace quorvex::vrk_crypt {

// The report archive writer: each `add_file` appends one tar entry to a zstd frame (level 19
// unless asked otherwise) compressed into memory. Only `finish` touches the target: it writes the
// magic "KOV1" and the encrypted frame (see encryption.h), then flushes. The target is borrowed and
// never closed.
//
//     FdWriter target(fd);
//     auto archiver = QUORVEX_TRY(ArchiverV1::create(target, combo_key));
//     QUORVEX_TRY(archiver.add_file("report.json", json));
//     QUORVEX_TRY(archiver.finish());
//
// After `finish`, or after a failure of the compressor, every further call fails. An archiver
// destroyed without `finish` writes nothing.
class ArchiverV1 final : public Archiver {
  public:
    // Capacity reserved up front for the compressed stream.
    static constexpr size_t kInitialCapacity = 1'000'000;
    // The level of an archive that is uploaded: time on the state thread for a small upload.
    static constexpr int kCompressionLevel = 19;
    // The level of an archive that never leaves the machine (it is unpacked locally and
    // removed), where the time counts and the size does not: several times faster, and its
    // compressor needs about 1.4 MB where level 19's needs about 94 MB.
    static constexpr int kLocalCompressionLevel = 1;
    // The magic at the start of every archive of this format.
    static constexpr std::string_view kMagic = "KOV1";

    // Every zstd parameter but the level is the library's default.
    static Result<ArchiverV1> create(Writer& writer, std::string combo_key,
                                     int level = kCompressionLevel);

    ArchiverV1(ArchiverV1&&) noexcept = default;
    ArchiverV1& operator=(ArchiverV1&&) noexcept = default;
    ~ArchiverV1() override;

    using Archiver::add_file;
    // The path must be relative, non-empty, without ".." components or NUL bytes, and at most
    // 100 bytes once "." components and repeated "/" are dropped. A refused path leaves the
    // archive unchanged.
    Status add_file(std::string_view path, std::span<const uint8_t> contents) override;
    Status finish() override;

  private:
    ArchiverV1(Writer& writer, std::string combo_key, ZstdEncoder encoder);
    Status usable() const;

    std::string combo_key_;
    ZstdEncoder encoder_;
    Writer* writer_;
    // Set by `finish` and by a compressor failure that leaves the stream damaged.
    bool finished_ = false;
    bool broken_ = false;
};

}  // namespace quorvex::vrk_crypt
