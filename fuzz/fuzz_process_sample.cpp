// A child's process samples as the sampler reads them from the channel.
//
// A decodable prefix re-encodes to the consumed bytes unless it names a native-thread library
// twice (the later counts replace the earlier, so the entry is dropped from the encoding); either
// way the decoded sample's own encoding is a fixed point: it decodes to a sample that encodes to
// the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "performance/process_sample.h"
#include "util/wire.h"

using quorvex::performance::ProcessPerformanceSample;

namespace {

std::vector<uint8_t> encode(const ProcessPerformanceSample& sample) {
    std::vector<uint8_t> bytes;
    quorvex::wire::Writer out(bytes);
    sample.encode(out);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvex::wire::Reader in(std::span<const uint8_t>(data, size));
    auto decoded = ProcessPerformanceSample::decode(in);
    if (!decoded) return 0;
    const size_t consumed = in.position();
    FUZZ_CHECK(consumed <= size);

    const std::vector<uint8_t> encoded = encode(*decoded);
    if (encoded.size() == consumed) {
        FUZZ_CHECK(std::memcmp(encoded.data(), data, consumed) == 0);
    } else {
        // Only repeated libraries shorten the encoding, by one whole entry (an 8-byte id and four
        // 4-byte counts) per repetition.
        FUZZ_CHECK(encoded.size() < consumed);
        FUZZ_CHECK((consumed - encoded.size()) % 24 == 0);
    }

    quorvex::wire::Reader again(encoded);
    auto redecoded = ProcessPerformanceSample::decode(again);
    FUZZ_CHECK(redecoded.has_value());
    FUZZ_CHECK(again.remaining() == 0);
    FUZZ_CHECK(redecoded->pid == decoded->pid);
    FUZZ_CHECK(redecoded->python_thread_callstacks == decoded->python_thread_callstacks);
    FUZZ_CHECK(redecoded->native_threads.size() == decoded->native_threads.size());
    FUZZ_CHECK(encode(*redecoded) == encoded);
    return 0;
}
