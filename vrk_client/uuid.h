#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::vrk_client {

// A job identifier of the report service: 16 bytes, written in the hyphenated lower-case form
// (8-4-4-4-12 hexadecimal digits, 36 characters).
class Uuid {
  public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Accepts the hyphenated form and the plain form of 32 digits, in either case, optionally
    // in braces or behind "urn:uuid:". Anything else gives nothing.
    static std::optional<Uuid> parse(std::string_view text);

    std::string hyphenated() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace quorvex::vrk_client
