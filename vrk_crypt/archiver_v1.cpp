/*
 * Builds the report archive in memory and emits it only at `finish`. `add_file` turns each path
 * into a tar entry name and feeds the header, the contents and the zero padding to the zstd
 * encoder. `finish` appends the end-of-archive blocks, takes the compressed frame, writes the
 * magic and hands the frame to `encrypt_v1` with the combo key. The `finished_` and `broken_`
 * flags, checked by `usable`, stop every call after `finish` or after a write that failed
 * mid-entry.
 */
#include "vrk_crypt/archiver_v1.h"

#include <sodium.h>

#include <chrono>
#include <limits>

#include "vrk_crypt/encryption.h"
#include "vrk_crypt/tar.h"

namespace quorvex::vrk_crypt {

namespace {

// Seconds since the Unix epoch, from the wall clock's milliseconds; a clock before the epoch
// gives 0.
uint64_t now_seconds() {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    double seconds = static_cast<double>(millis) / 1000.0;
    // A zero or negative time gives 0; a value too large for uint64_t saturates to its maximum.
    if (!(seconds > 0)) return 0;
    if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(seconds);
}

// Two zero blocks form the tar end-of-archive marker, and a prefix of them serves as the padding
// after each file's contents.
constexpr uint8_t kZeroBlocks[2 * tar::kBlockSize] = {};

}  // namespace

ArchiverV1::ArchiverV1(Writer& writer, std::string combo_key, ZstdEncoder encoder)
    : combo_key_(std::move(combo_key)), encoder_(std::move(encoder)), writer_(&writer) {}

ArchiverV1::~ArchiverV1() {
    // The key text is secret, so it is wiped here unless `finish` already moved it out and cleared
    // it.
    if (!combo_key_.empty()) sodium_memzero(combo_key_.data(), combo_key_.size());
}

Result<ArchiverV1> ArchiverV1::create(Writer& writer, std::string combo_key, int level) {
    ZstdEncoder encoder = QUORVEX_TRY(ZstdEncoder::create(level, kInitialCapacity));
    return ArchiverV1(writer, std::move(combo_key), std::move(encoder));
}

Status ArchiverV1::usable() const {
    if (finished_) return make_error("The report archive was already finished");
    if (broken_) return make_error("The report archive is unusable after an earlier failure");
    return {};
}

Status ArchiverV1::add_file(std::string_view path, std::span<const uint8_t> contents) {
    QUORVEX_TRY(usable());
    std::string name = QUORVEX_TRY(tar::entry_name(path));
    tar::Block header = tar::regular_file_header(name, contents.size(), now_seconds());
    // From here on a failure leaves a partial entry in the stream.
    broken_ = true;
    QUORVEX_TRY(encoder_.write(header));
    QUORVEX_TRY(encoder_.write(contents));
    QUORVEX_TRY(encoder_.write(std::span(kZeroBlocks, tar::padding_for(contents.size()))));
    broken_ = false;
    return {};
}

Status ArchiverV1::finish() {
    QUORVEX_TRY(usable());
    // The flag is set before any write, so a failing `finish` cannot be retried over a
    // half-written stream.
    finished_ = true;
    QUORVEX_TRY(encoder_.write(kZeroBlocks));
    std::vector<uint8_t> frame = QUORVEX_TRY(encoder_.finish());
    // A key that cannot encrypt is found before the magic goes out, so that the target stays
    // empty.
    QUORVEX_TRY(encryption::decode_combo_key(combo_key_));
    QUORVEX_TRY(writer_->write_all(
        std::span(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size())));
    QUORVEX_TRY(encryption::encrypt_v1(std::move(combo_key_), frame, *writer_));
    combo_key_.clear();
    QUORVEX_TRY(writer_->flush());
    return {};
}

}  // namespace quorvex::vrk_crypt
