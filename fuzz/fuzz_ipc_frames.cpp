// A child's byte stream as the parent's listener reads it: frames out of the frame buffer, each
// payload decoded as a message from the child.
//
// The first input byte seeds the sizes of the reads (from 1 byte to a whole buffer), the rest is
// the stream. The frame buffer must hand out exactly the frames a plain reading of the stream
// finds, in order, refuse a header exactly where that reading finds an invalid one, and keep
// exactly the bytes of an unfinished frame at the end. Every payload that decodes as a message
// re-encodes to the bytes it was read from (a sample that names a native-thread library twice
// loses the earlier entry) and decodes again to a message of the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "ipc/framing.h"
#include "ipc/messages.h"
#include "util/wire.h"

using quorvex::ipc::FRAME_HEADER_BYTES;
using quorvex::ipc::FrameBuffer;
using quorvex::ipc::MAX_FRAME_PAYLOAD;
using quorvex::ipc::MessageFromChild;

namespace {

uint32_t read_u32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The stream read plainly: its complete frames, and whether it goes on with an invalid header.
struct PlainReading {
    std::vector<std::span<const uint8_t>> payloads;
    bool invalid_header = false;
    size_t unfinished = 0;  // bytes after the last complete frame (when the headers are valid)
};

PlainReading read_plainly(std::span<const uint8_t> stream) {
    PlainReading reading;
    size_t position = 0;
    while (stream.size() - position >= FRAME_HEADER_BYTES) {
        const uint32_t length = read_u32(stream.data() + position);
        const uint32_t descriptors = read_u32(stream.data() + position + 4);
        if (length > MAX_FRAME_PAYLOAD || descriptors != 0) {
            reading.invalid_header = true;
            return reading;
        }
        if (stream.size() - position - FRAME_HEADER_BYTES < length) break;
        reading.payloads.push_back(stream.subspan(position + FRAME_HEADER_BYTES, length));
        position += FRAME_HEADER_BYTES + length;
    }
    reading.unfinished = stream.size() - position;
    return reading;
}

std::vector<uint8_t> encode(const MessageFromChild& message) {
    std::vector<uint8_t> bytes;
    quorvex::wire::Writer out(bytes);
    FUZZ_CHECK(message.encode(out).has_value());
    return bytes;
}

void check_message(std::span<const uint8_t> payload) {
    quorvex::wire::Reader in(payload);
    auto message = MessageFromChild::decode(in);
    if (!message) return;
    const size_t consumed = in.position();
    const std::vector<uint8_t> encoded = encode(*message);
    if (encoded.size() == consumed) {
        FUZZ_CHECK(std::memcmp(encoded.data(), payload.data(), consumed) == 0);
    } else {
        // Only a response's sample can lose bytes: a repeated library, 24 bytes each.
        FUZZ_CHECK(std::holds_alternative<MessageFromChild::Response>(message->value()));
        FUZZ_CHECK(encoded.size() < consumed && (consumed - encoded.size()) % 24 == 0);
    }
    quorvex::wire::Reader again(encoded);
    auto redecoded = MessageFromChild::decode(again);
    FUZZ_CHECK(redecoded.has_value() && again.remaining() == 0);
    FUZZ_CHECK(encode(*redecoded) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    const PlainReading expected = read_plainly(stream);

    FrameBuffer buffer;
    size_t fed = 0;
    size_t frames = 0;
    bool refused = false;
    while (!refused) {
        // Hand out every frame the buffer holds.
        while (true) {
            auto front = buffer.front();
            if (!front) {
                refused = true;
                break;
            }
            if (!*front) break;
            FUZZ_CHECK(frames < expected.payloads.size());
            const std::span<const uint8_t> payload = **front;
            const std::span<const uint8_t> wanted = expected.payloads[frames];
            FUZZ_CHECK(payload.size() == wanted.size());
            FUZZ_CHECK(std::memcmp(payload.data(), wanted.data(), wanted.size()) == 0);
            check_message(payload);
            buffer.pop();
            ++frames;
        }
        if (refused || fed == stream.size()) break;

        const std::span<uint8_t> space = buffer.space();
        FUZZ_CHECK(!space.empty());
        seed = seed * 1103515245u + 12345u;
        const size_t wish = (seed >> 16) % 4 == 0 ? space.size() : 1 + (seed >> 16) % 300;
        const size_t count = std::min({wish, space.size(), stream.size() - fed});
        std::memcpy(space.data(), stream.data() + fed, count);
        buffer.commit(count);
        fed += count;
    }

    FUZZ_CHECK(frames == expected.payloads.size());
    FUZZ_CHECK(refused == expected.invalid_header);
    if (!refused) FUZZ_CHECK(buffer.buffered() == expected.unfinished);
    return 0;
}
