// The tracking commands as the parent reads them from a child's frames.
//
// Every decodable prefix must re-encode to exactly the bytes that were consumed (the wire form
// has one encoding per value), decode again to the same command, and have a debug text (the
// state thread prints it when tracing).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "tracker/commands.h"
#include "util/wire.h"

using quorvex::tracker::TrackingCommandEnum;

namespace {

bool same_command(const TrackingCommandEnum& a, const TrackingCommandEnum& b) {
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            if constexpr (requires { left == left; }) {
                const T* right = b.get_if<T>();
                return right != nullptr && left == *right;
            } else {
                return false;  // the local-only cases never come off the wire
            }
        },
        a.variant());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvex::wire::Reader in(std::span<const uint8_t>(data, size));
    auto decoded = TrackingCommandEnum::decode(in);
    if (!decoded) return 0;
    FUZZ_CHECK(in.position() <= size);
    (void)decoded->debug_text();

    std::vector<uint8_t> encoded;
    quorvex::wire::Writer out(encoded);
    FUZZ_CHECK(decoded->encode(out).has_value());
    FUZZ_CHECK(encoded.size() == in.position());
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data));

    quorvex::wire::Reader again(encoded);
    auto redecoded = TrackingCommandEnum::decode(again);
    FUZZ_CHECK(redecoded.has_value());
    FUZZ_CHECK(again.remaining() == 0);
    FUZZ_CHECK(same_command(*decoded, *redecoded));
    return 0;
}
