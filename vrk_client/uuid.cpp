/*
 * Converts a 16-byte job identifier between text and bytes. `parse` strips an optional "urn:uuid:"
 * prefix or surrounding braces, accepts exactly 36 hyphenated or 32 plain hex characters, and
 * packs two digits per byte, high nibble first. `hyphenated` writes the bytes back as 36
 * lower-case characters.
 */
#include "vrk_client/uuid.h"

namespace quorvex::vrk_client {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        // Only the text is lowered; the prefix is compared as given, so callers must pass it in
        // lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (starts_with_ignoring_case(text, "urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }

    bool hyphenated;
    if (text.size() == 36) {
        hyphenated = true;
    } else if (text.size() == 32) {
        hyphenated = false;
    } else {
        return std::nullopt;
    }

    std::array<uint8_t, 16> bytes{};
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The hyphens between the 8-4-4-4-12 groups sit at these positions; they are checked but
        // add no digit.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        // An even digit fills the high nibble: "a1" gives 0xa0, then 0xa1. The length check leaves
        // exactly 32 digits, so digit / 2 stays within 0..15.
        bytes[digit / 2] =
            static_cast<uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
        ++digit;
    }
    return Uuid(bytes);
}

std::string Uuid::hyphenated() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0xf]);
    }
    return out;
}

}  // namespace quorvex::vrk_client
