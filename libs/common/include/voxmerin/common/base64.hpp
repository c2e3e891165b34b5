#pragma once

// Strict standard base64 (RFC 4648 alphabet with '+' and '/'): the length is a
// multiple of four, '=' pads exactly where the length needs it, the unused
// bits of the last character are zero, and nothing else (no whitespace, no
// line breaks) is allowed. Every text has exactly one accepted spelling, so a
// signature or checksum cannot be written in two ways.

#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

// The decoded bytes, or what is wrong: "invalid base64 length 5",
// "invalid base64 character 0x20 at offset 4", "invalid base64 padding",
// "non-zero trailing bits in base64".
Result<std::string, std::string> decode_strict_base64(std::string_view text);

// The padded standard form.
std::string encode_base64(std::string_view bytes);

}  // namespace voxmerin
