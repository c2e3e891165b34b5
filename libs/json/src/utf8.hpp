#pragma once

// UTF-8 sequence checks shared by the reader (which refuses invalid bytes)
// and the writer (which replaces them).

#include <cstddef>

namespace voxmerin::json::detail {

// The length (2 to 4) of the valid UTF-8 sequence of a non-ASCII character
// starting at p, or 0 when the bytes there are not one. `valid_prefix`
// receives how many bytes from p form the longest valid beginning of a
// sequence (0 when the first byte cannot start one), so a caller can step over a broken sequence as one
// unit. Never reads at or beyond end.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& valid_prefix) {
  const unsigned char b0 = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid_prefix = 0;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  valid_prefix = i;
  return i == need ? need : 0;
}

}  // namespace voxmerin::json::detail
