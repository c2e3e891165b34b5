#pragma once

// Byte scans shared by the reader and the writer: whole-text UTF-8 checks
// and the search for the next byte that ends a plain run inside a string.

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace voxmerin::json::detail {

// Whether `s` is valid UTF-8 as a whole (SIMD, many bytes a cycle).
bool is_valid_utf8(std::string_view s);

// Whether the byte ends a plain run inside a string: '"', '\' or a control
// byte (below 0x20).
inline bool is_string_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte in [p, end) that is '"', '\' or a control byte, or end.
// Bytes 0x80 and above are plain: callers check UTF-8 separately.
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // c <= 0x1F (unsigned) exactly when min(c, 0x1F) == c.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace voxmerin::json::detail
