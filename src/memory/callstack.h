#pragma once

// The value types that say where in the Python program something happened: a function
// identifier, a position inside a function, one frame and a whole call stack. They are shared by
// the memory tracker, the sampler, the command channel and the report writers.

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/wire.h"

namespace quorvex::memory {

// A Python function or, for threads started outside Python, the shared library that started
// them. The value is a fixed-seed hash, so every process of a job computes the same one.
class FunctionId {
  public:
    // The identifier of a function that could not be identified (all bits set).
    static const FunctionId UNKNOWN;

    constexpr FunctionId() = default;
    constexpr explicit FunctionId(uint64_t value) : value_(value) {}

    constexpr uint64_t as_u64() const { return value_; }

    friend constexpr bool operator==(FunctionId, FunctionId) = default;

    void encode(wire::Writer& out) const { out.u64(value_); }
    static Result<FunctionId> decode(wire::Reader& in);

  private:
    uint64_t value_ = 0;
};

inline constexpr FunctionId FunctionId::UNKNOWN{UINT64_MAX};

// A position inside a function: a source line, or (as recorded by the shadow stacks, before the
// call-stack clean-up) the interpreter's instruction index. Held as a 32-bit case number and a
// 32-bit value, the same layout as on the wire.
class LineNumberInfo {
  public:
    enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };

    static constexpr LineNumberInfo LineNumber(uint32_t line) {
        return LineNumberInfo(Kind::LineNumber, line);
    }
    static constexpr LineNumberInfo BytecodeIndex(int32_t index) {
        return LineNumberInfo(Kind::BytecodeIndex, static_cast<uint32_t>(index));
    }

    // LineNumber(0).
    constexpr LineNumberInfo() = default;

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_line_number() const { return kind_ == Kind::LineNumber; }
    constexpr bool is_bytecode_index() const { return kind_ == Kind::BytecodeIndex; }

    // The line of a LineNumber. A BytecodeIndex here means a stack skipped the clean-up, which
    // is a broken invariant: panics with "This should never happen.".
    uint32_t get_line_number() const;

    // The index of a BytecodeIndex (meaningless for a LineNumber; check `is_bytecode_index`).
    constexpr int32_t bytecode_index() const { return static_cast<int32_t>(value_); }

    // The 32-bit value as stored, whatever the case.
    constexpr uint32_t raw_value() const { return value_; }

    friend constexpr bool operator==(LineNumberInfo, LineNumberInfo) = default;

    void encode(wire::Writer& out) const;
    // Fails with "invalid value: integer `N`, expected variant index 0 <= i < 2" for a case
    // number other than 0 and 1, and with an end-of-input error when the data ends early.
    static Result<LineNumberInfo> decode(wire::Reader& in);

  private:
    constexpr LineNumberInfo(Kind kind, uint32_t value) : kind_(kind), value_(value) {}

    Kind kind_ = Kind::LineNumber;
    uint32_t value_ = 0;
};

// One frame: a function and a position inside it.
struct CallSiteId {
    FunctionId function;
    LineNumberInfo line_number;

    constexpr CallSiteId() = default;
    constexpr CallSiteId(FunctionId function_, LineNumberInfo line_number_)
        : function(function_), line_number(line_number_) {}

    friend constexpr bool operator==(const CallSiteId&, const CallSiteId&) = default;

    void encode(wire::Writer& out) const {
        function.encode(out);
        line_number.encode(out);
    }
    static Result<CallSiteId> decode(wire::Reader& in);
};

// What a report needs to know about a function: its name, the file its source lines are read
// from, and the file name the report shows (for a notebook cell a readable cell name, otherwise
// the file name itself). The texts are borrowed from the reader that answered.
struct FunctionLocation {
    std::string_view function;
    std::string_view filename;
    std::string_view display_filename;
};

// Turns function identifiers into names for reports. An identifier the reader does not hold
// answers "UNKNOWN" for all three texts.
class ReadFunctionLocations {
  public:
    virtual ~ReadFunctionLocations() = default;
    virtual FunctionLocation get_function_and_filename_and_display_filename(
        FunctionId id) const = 0;
};

// A Python call stack, outermost frame first. The empty stack is a thread with no Python frame.
// Where the text of a source line comes from when a stack is written with its source lines (in
// the profiler: the interpreter's own line cache). Line 0, a missing file or a line past the end
// give the empty string; reading never fails.
class SourceLines {
  public:
    virtual ~SourceLines() = default;
    // Line `line_number` (counted from 1) of `filename`, with its line end.
    virtual std::string get_source_line(std::string_view filename, uint32_t line_number) const = 0;
};

struct Callstack {
    std::vector<CallSiteId> calls;

    Callstack() = default;
    static Callstack from_vec(std::vector<CallSiteId> calls) {
        Callstack stack;
        stack.calls = std::move(calls);
        return stack;
    }
    std::vector<CallSiteId> to_vec() const { return calls; }

    size_t size() const { return calls.size(); }
    bool empty() const { return calls.empty(); }

    friend bool operator==(const Callstack&, const Callstack&) = default;

    // The stack as the text of one flame-graph line: each frame is
    // "<display filename>:<line> (<function>)", frames joined by `separator`; an empty stack is
    // "[No Python stack]". With `to_be_post_processed` every frame is followed by a second frame,
    // its source line introduced by U+2800, with spaces, tabs and ";" replaced (U+12E4, eight
    // U+12E4, U+FF1B) so that the line survives the folded-stack syntax; the renderer undoes
    // this. Every position must be a LineNumber (the clean-up runs first): a BytecodeIndex
    // panics.
    std::string as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                          std::string_view separator, const SourceLines& source_lines) const;

    void encode(wire::Writer& out) const;
    static Result<Callstack> decode(wire::Reader& in);
};

// The encoding of a source line for the flame-graph text (the second frame of a frame with
// source, without its leading U+2800). Exposed for the renderer's tests and the runtime graphs.
std::string encode_source_line(std::string_view line);

// Removes trailing Unicode white space from UTF-8 text.
std::string_view trim_end(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Hashing.
//
// `hash_feed(value, sink)` feeds a value to a keyed hasher as a sequence of little-endian
// integers; `sink.write(const void* data, size_t size)` receives the bytes (util::HashFeed is
// such a sink, so these types are keys of util::new_hashmap). The feed is, in order: for a
// Callstack, the frame count as 64 bits, then each frame; for a CallSiteId, the function id as
// 64 bits, then the position; for a LineNumberInfo, its case number as 64 bits, then its 32-bit
// value. The fixed-seed call-stack fingerprint hashes this same feed, so every process must
// agree on it: do not change it.

namespace detail {
template <class T, class Sink>
inline void feed_integer(T value, Sink& sink) {
    static_assert(std::endian::native == std::endian::little);
    sink.write(&value, sizeof value);
}

// Collects a feed in a buffer on the stack and hands it on in large pieces, for sinks whose
// every write costs a hash call. The pieces depend only on the fed bytes, so equal values still
// feed equal pieces.
template <class Sink>
class BufferedSink {
  public:
    explicit BufferedSink(Sink& sink) : sink_(sink) {}
    BufferedSink(const BufferedSink&) = delete;
    BufferedSink& operator=(const BufferedSink&) = delete;
    ~BufferedSink() { flush(); }

    void write(const void* data, size_t size) {
        if (used_ + size > sizeof buffer_) {
            flush();
            if (size > sizeof buffer_) {
                sink_.write(data, size);
                return;
            }
        }
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
    }
    void flush() {
        if (used_ > 0) sink_.write(buffer_, used_);
        used_ = 0;
    }

  private:
    Sink& sink_;
    size_t used_ = 0;
    unsigned char buffer_[1024];
};
}  // namespace detail

template <class Sink>
void hash_feed(FunctionId id, Sink& sink) {
    detail::feed_integer<uint64_t>(id.as_u64(), sink);
}

template <class Sink>
void hash_feed(LineNumberInfo position, Sink& sink) {
    detail::feed_integer<uint64_t>(static_cast<uint64_t>(position.kind()), sink);
    detail::feed_integer<uint32_t>(position.raw_value(), sink);
}

template <class Sink>
void hash_feed(const CallSiteId& call, Sink& sink) {
    hash_feed(call.function, sink);
    hash_feed(call.line_number, sink);
}

template <class Sink>
void hash_feed(const Callstack& stack, Sink& sink) {
    detail::BufferedSink<Sink> buffered(sink);
    detail::feed_integer<uint64_t>(stack.calls.size(), buffered);
    for (const CallSiteId& call : stack.calls) hash_feed(call, buffered);
}

// A hasher for std::unordered_map and friends: xxHash of the feed with a seed drawn at random
// once per process. (util::new_hashmap draws one per map instead.)
struct CallstackHash {
    size_t operator()(const Callstack& stack) const;
};

}  // namespace quorvex::memory

template <>
struct std::hash<quorvex::memory::FunctionId> {
    size_t operator()(quorvex::memory::FunctionId id) const {
        return std::hash<uint64_t>()(id.as_u64());
    }
};

template <>
struct std::hash<quorvex::memory::Callstack> {
    size_t operator()(const quorvex::memory::Callstack& stack) const {
        return quorvex::memory::CallstackHash()(stack);
    }
};

// Debug texts, as the state thread's trace prints them: FunctionId(123), LineNumber(7),
// BytecodeIndex(14), CallSiteId { function: FunctionId(123), line_number: LineNumber(7) },
// Callstack { calls: [...] }.
namespace quorvex::memory {
std::string debug_text(FunctionId id);
std::string debug_text(LineNumberInfo position);
std::string debug_text(const CallSiteId& call);
std::string debug_text(const Callstack& stack);
}  // namespace quorvex::memory

template <>
struct fmt::formatter<quorvex::memory::FunctionId> : fmt::formatter<std::string> {
    auto format(quorvex::memory::FunctionId v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<quorvex::memory::LineNumberInfo> : fmt::formatter<std::string> {
    auto format(quorvex::memory::LineNumberInfo v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<quorvex::memory::CallSiteId> : fmt::formatter<std::string> {
    auto format(const quorvex::memory::CallSiteId& v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
template <>
struct fmt::formatter<quorvex::memory::Callstack> : fmt::formatter<std::string> {
    auto format(const quorvex::memory::Callstack& v, format_context& ctx) const {
        return fmt::formatter<std::string>::format(quorvex::memory::debug_text(v), ctx);
    }
};
