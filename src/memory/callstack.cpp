/*
 * Implements the wire decoding of the call-stack types, the flame-graph text of a stack, the
 * trimming and encoding of source lines that text embeds, the per-process seeded stack hash, and
 * the debug texts. Decoding reads a frame count, then that many frames, each a function id
 * followed by a case number and a 32-bit value. as_string first looks up every frame's function
 * location, sizes the output from them, then writes the frames with separators, appending an
 * encoded source line per frame when asked. trim_end and encode_source_line work together so that
 * an encoded line never ends in Unicode white space.
 */
#include "memory/callstack.h"

#include <algorithm>
#include <optional>

#include "util/hashmap.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace quorvex::memory {

Result<FunctionId> FunctionId::decode(wire::Reader& in) {
    return FunctionId(QUORVEX_TRY(in.u64()));
}

uint32_t LineNumberInfo::get_line_number() const {
    if (kind_ != Kind::LineNumber) panic("This should never happen.");
    return value_;
}

void LineNumberInfo::encode(wire::Writer& out) const {
    out.variant(static_cast<uint32_t>(kind_));
    // Both cases are 32 bits wide; a BytecodeIndex's signed value has the same bytes.
    out.u32(value_);
}

Result<LineNumberInfo> LineNumberInfo::decode(wire::Reader& in) {
    // variant(2) rejects any case number from 2 upwards, so the cast to Kind below only ever sees
    // 0 or 1.
    const uint32_t index = QUORVEX_TRY(in.variant(2));
    const uint32_t value = QUORVEX_TRY(in.u32());
    return LineNumberInfo(static_cast<Kind>(index), value);
}

Result<CallSiteId> CallSiteId::decode(wire::Reader& in) {
    const FunctionId function = QUORVEX_TRY(FunctionId::decode(in));
    const LineNumberInfo line_number = QUORVEX_TRY(LineNumberInfo::decode(in));
    return CallSiteId(function, line_number);
}

void Callstack::encode(wire::Writer& out) const {
    out.length(calls.size());
    for (const CallSiteId& call : calls) call.encode(out);
}

Result<Callstack> Callstack::decode(wire::Reader& in) {
    const uint64_t count = QUORVEX_TRY(in.length());
    Callstack stack;
    // The count comes from another process: never reserve more than the input can hold (each
    // frame is 16 bytes), so a corrupt count cannot make us allocate without bound.
    constexpr size_t kFrameBytes = 16;
    stack.calls.reserve(std::min<uint64_t>(count, in.remaining() / kFrameBytes));
    // The loop still runs `count` times: a count larger than the data fails with an end-of-input
    // error at the first frame that cannot be read.
    for (uint64_t i = 0; i < count; ++i) {
        stack.calls.push_back(QUORVEX_TRY(CallSiteId::decode(in)));
    }
    return stack;
}

namespace {

// Decodes the code point that ends `text`; nullopt when the text does not end with a
// well-formed UTF-8 sequence.
struct LastCodePoint {
    char32_t code_point;
    size_t length;
};

std::optional<LastCodePoint> last_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t start = text.size() - 1;
    size_t continuation = 0;
    // Steps back over at most three continuation bytes (10xxxxxx), never past the first byte, so
    // text made only of continuation bytes ends with a non-lead byte at `start` and is rejected.
    while (continuation < 3 && start > 0 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    const auto [length, bits] = utf8_lead(static_cast<uint8_t>(text[start]));
    // The lead byte must announce exactly the bytes found: for "é" (C3 A9) one continuation was
    // seen and C3 announces 2, so it passes; a lead announcing 3 with only 1 continuation after it
    // gives nullopt.
    if (length == 0 || length != continuation + 1) return std::nullopt;
    char32_t value = bits;
    for (size_t i = start + 1; i < text.size(); ++i) {
        // Each continuation byte adds its low six bits: for C3 A9, (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return LastCodePoint{value, length};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

constexpr std::string_view kNoPythonStack = "[No Python stack]";
constexpr std::string_view kEncodedSpace = "\u12E4";
constexpr std::string_view kEncodedSemicolon = "\uFF1B";
constexpr std::string_view kSourceLineMarker = "\u2800";

}  // namespace

std::string_view trim_end(std::string_view text) {
    // Removes whole code points while they are white space; stops at the first other code point or
    // at a malformed ending, so it never cuts into bytes it could not decode. Empty text stays
    // empty.
    while (auto last = last_code_point(text)) {
        if (!is_white_space(last->code_point)) break;
        text.remove_suffix(last->length);
    }
    return text;
}

std::string encode_source_line(std::string_view line) {
    const std::string_view trimmed = trim_end(line);
    std::string out;
    // Each replaced byte becomes three UTF-8 bytes (a tab 24), so twice the size is only a
    // starting capacity; the string grows past it when needed.
    out.reserve(trimmed.size() * 2);
    // Works byte by byte: the replaced characters are ASCII, and no byte of a multibyte UTF-8
    // sequence equals them, so such sequences pass through whole. Example: "x = 1;\n" is trimmed
    // to "x = 1;" and becomes x, U+12E4, =, U+12E4, 1, U+FF1B.
    for (char c : trimmed) {
        switch (c) {
            case ' ':
                out += kEncodedSpace;
                break;
            case '\t':
                for (int i = 0; i < 8; ++i) out += kEncodedSpace;
                break;
            case ';':
                out += kEncodedSemicolon;
                break;
            default:
                out.push_back(c);
        }
    }
    // The replacements leave no trailing white space behind; trimming again keeps the rule
    // "encoded text never ends in white space" true whatever the replacements become.
    out.resize(trim_end(out).size());
    return out;
}

std::string Callstack::as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                                 std::string_view separator,
                                 const SourceLines& source_lines) const {
    if (calls.empty()) return std::string(kNoPythonStack);

    std::vector<FunctionLocation> locations;
    locations.reserve(calls.size());
    // The views borrow from `functions`, which must outlive the returned text's construction.
    for (const CallSiteId& call : calls) {
        locations.push_back(
            functions.get_function_and_filename_and_display_filename(call.function));
    }

    // Room for the text at once: grown piece by piece, a deep stack's text is reallocated many
    // times, and a report makes one such text per stack.
    size_t expected = 0;
    for (const FunctionLocation& location : locations) {
        // 16 bytes per frame are an allowance for the colon, the line number, the parentheses and
        // the separator, and 96 more one for the source line; a low estimate only costs a
        // reallocation.
        expected += location.display_filename.size() + location.function.size() + 16 +
                    (to_be_post_processed ? 96 : 0);
    }
    std::string out;
    out.reserve(expected);
    for (size_t i = 0; i < calls.size(); ++i) {
        const uint32_t line = calls[i].line_number.get_line_number();
        const FunctionLocation& location = locations[i];
        // The separator goes only between frames, never before the first or after the last.
        if (i > 0) out += separator;
        fmt::format_to(std::back_inserter(out), "{}:{} ({})", location.display_filename, line,
                       location.function);
        if (to_be_post_processed) {
            // The ';' makes the source line a frame of its own in the folded-stack syntax, which
            // is why encode_source_line replaces the line's own semicolons.
            out += ';';
            out += kSourceLineMarker;
            out += encode_source_line(source_lines.get_source_line(location.filename, line));
        }
    }
    return out;
}

namespace {

uint64_t process_seed() {
    // A function-local static is initialised once, so every CallstackHash in a process uses the
    // same seed and equal stacks hash equally there; another process draws its own.
    static const uint64_t seed = util::random_hash_seed();
    return seed;
}

}  // namespace

size_t CallstackHash::operator()(const Callstack& stack) const {
    return static_cast<size_t>(util::seeded_hash(stack, process_seed()));
}

std::string debug_text(FunctionId id) { return fmt::format("FunctionId({})", id.as_u64()); }

std::string debug_text(LineNumberInfo position) {
    if (position.is_line_number()) return fmt::format("LineNumber({})", position.raw_value());
    // bytecode_index reads the value as signed, so a negative index prints with its minus sign.
    return fmt::format("BytecodeIndex({})", position.bytecode_index());
}

std::string debug_text(const CallSiteId& call) {
    return fmt::format("CallSiteId {{ function: {}, line_number: {} }}", debug_text(call.function),
                       debug_text(call.line_number));
}

std::string debug_text(const Callstack& stack) {
    std::string out = "Callstack { calls: [";
    for (size_t i = 0; i < stack.calls.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(stack.calls[i]);
    }
    out += "] }";
    return out;
}

}  // namespace quorvex::memory
