#pragma once

// The compact binary encoding of messages between processes: integers at full width,
// little-endian; floats as their IEEE bits; sequences, maps and strings as an unsigned 64-bit
// count followed by the elements; tagged variants as an unsigned 32-bit index followed by the
// variant's fields; optional values as one byte (0 absent, 1 present) before the value; records
// as their fields in order, with nothing in between. A reader accepts bytes left over after the
// message.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvex::wire {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(&v, sizeof v); }
    void u32(uint32_t v) { put(&v, sizeof v); }
    void u64(uint64_t v) { put(&v, sizeof v); }
    void i32(int32_t v) { put(&v, sizeof v); }
    void i64(int64_t v) { put(&v, sizeof v); }
    void f32(float v) { put(&v, sizeof v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void variant(uint32_t index) { u32(index); }
    void length(uint64_t count) { u64(count); }
    void bytes(std::span<const uint8_t> data) {
        length(data.size());
        put(data.data(), data.size());
    }
    void string(std::string_view text) {
        length(text.size());
        put(text.data(), text.size());
    }

private:
    void put(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    std::vector<uint8_t>& out_;
};

// Reads values back. Running out of input is an error of kind UnexpectedEof; anything else that
// does not decode (a variant index out of range, a string that is not UTF-8) is of kind Other.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> input) : input_(input) {}

    Result<uint8_t> u8() { return get<uint8_t>(); }
    Result<uint16_t> u16() { return get<uint16_t>(); }
    Result<uint32_t> u32() { return get<uint32_t>(); }
    Result<uint64_t> u64() { return get<uint64_t>(); }
    Result<int32_t> i32() { return get<int32_t>(); }
    Result<int64_t> i64() { return get<int64_t>(); }
    Result<float> f32() { return get<float>(); }
    Result<bool> boolean();
    // A variant index below `count`; otherwise the error
    // "invalid value: integer `N`, expected variant index 0 <= i < count".
    Result<uint32_t> variant(uint32_t count);
    Result<uint64_t> length() { return get<uint64_t>(); }
    Result<std::vector<uint8_t>> bytes();
    Result<std::string> string();

    size_t position() const { return position_; }
    size_t remaining() const { return input_.size() - position_; }

private:
    template <class T>
    Result<T> get() {
        if (remaining() < sizeof(T)) return eof();
        T value;
        std::memcpy(&value, input_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }
    static std::unexpected<Error> eof();

    std::span<const uint8_t> input_;
    size_t position_ = 0;
};

// The error texts of a value that does not decode.
Error invalid_value(uint64_t value, std::string_view expected);
Error invalid_length(uint64_t length, std::string_view expected);

}  // namespace quorvex::wire
