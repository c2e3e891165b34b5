#pragma once

// UUIDs: random version-4 identifiers from the kernel's random source, and
// their text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID (RFC 4122 variant) from getrandom(2). Fails only
  // when the kernel's random source does, with a text naming the error.
  static Result<Uuid, std::string> new_v4();

  // Parses the 36-character hyphenated form (8-4-4-4-12 hexadecimal digits,
  // either case). Anything else, surrounding spaces included, gives nothing.
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;

  int version() const { return bytes[6] >> 4; }
  // True for the RFC 4122 variant (bits 10xx in byte 8).
  bool is_rfc4122_variant() const { return (bytes[8] & 0xC0) == 0x80; }

  bool operator==(const Uuid&) const = default;
};

// Fills `out` with random bytes from getrandom(2); an interrupted call is
// retried. Returns the errno text on failure.
Result<void, std::string> fill_random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace voxmerin
