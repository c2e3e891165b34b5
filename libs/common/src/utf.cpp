/*
 * Converts between UTF-8 and UTF-16, repairs ill-formed text and trims Unicode white space.
 * decode_at does the UTF-8 decoding for the rest, either directly or through for_each_decoded, and
 * append_utf8 does the encoding. Ill-formed input never stops a conversion: each bad subpart
 * becomes U+FFFD. The allow_surrogates flag decides whether three-byte encoded surrogates count as
 * well-formed.
 */
#include "voxmerin/common/utf.hpp"

#include <cstdint>

namespace voxmerin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement for an ill-formed subpart
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the sequence at `pos`. An ill-formed sequence consumes its maximal
// subpart: the lead byte and the continuation bytes that could still have
// begun a well-formed sequence.
Decoded decode_at(std::string_view s, std::size_t pos, bool allow_surrogates) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they fall
  // through to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrower second-byte ranges shut out overlong forms after E0 and F0, surrogates after
    // ED, and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives one replacement of length 2, and 41 is
    // then decoded as its own character.
    if (b < min || b > max) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Calls visit(decoded, its bytes) for each sequence of `text`, in order.
template <class Visit>
void for_each_decoded(std::string_view text, bool allow_surrogates, Visit visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos, allow_surrogates);
    visit(d, text.substr(pos, d.length));
    pos += d.length;
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string utf16_to_8(std::u16string_view text, bool keep_surrogates) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200, which is U+1F600.
      const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      // A surrogate without its partner is kept as three bytes for utf16_to_wtf8 and replaced for
      // utf16_to_utf8.
      append_utf8(out, keep_surrogates ? char32_t(u) : kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// Does not check cp, and utf16_to_8 relies on this to write lone surrogates; utf8_of is the
// variant that replaces invalid values. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_of(char32_t cp) {
  std::string out;
  append_utf8(out, (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? kReplacement : cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_decoded(text, false, [&](const Decoded& d, std::string_view) { valid = valid && d.valid; });
  return valid;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_decoded(text, false, [&](const Decoded& d, std::string_view bytes) {
    if (d.valid) {
      out.append(bytes);
    } else {
      append_utf8(out, kReplacement);
    }
  });
  return out;
}

// Accepts encoded surrogates so that output of utf16_to_wtf8 converts back to the same units: ED
// A0 80 becomes D800 again.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_decoded(text, true, [&](const Decoded& d, std::string_view) {
    if (d.code_point >= 0x10000) {
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.code_point));
    }
  });
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) { return utf16_to_8(text, false); }

std::string utf16_to_wtf8(std::u16string_view text) { return utf16_to_8(text, true); }

// Must decode with the same surrogate setting as utf8_to_utf16, so that the count equals the
// length of its result.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for_each_decoded(text, true, [&](const Decoded& d, std::string_view) { units += d.code_point >= 0x10000 ? 2 : 1; });
  return units;
}

DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  const Decoded d = decode_at(text, pos, false);
  return {d.code_point, d.length};
}

// pos must be at least 1 and at most the text's size.
DecodedChar decode_utf8_before(std::string_view text, std::size_t pos) {
  // Step back over at most three continuation bytes, then check that a
  // well-formed character found there ends exactly at `pos`.
  std::size_t start = pos - 1;
  for (int steps = 0; start > 0 && steps < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80; ++steps) {
    --start;
  }
  const Decoded d = decode_at(text, start, false);
  // For C3 A9 with pos 2, start steps back to 0 and the length of 2 reaches pos, giving U+00E9. A
  // stray A9 fails the check and counts as one bad byte.
  if (d.valid && start + d.length == pos) return {d.code_point, d.length};
  return {kReplacement, 1};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const DecodedChar d = decode_utf8_before(text, end);
    // A bad byte decodes to U+FFFD, which is not white space, so trimming stops there and keeps
    // it.
    if (!is_unicode_white_space(d.cp)) break;
    end -= d.len;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const DecodedChar d = decode_utf8_at(text, start);
    if (!is_unicode_white_space(d.cp)) break;
    start += d.len;
  }
  return trim_unicode_white_space_end(text.substr(start));
}

// Bytes outside A to Z stay as they are, so multi-byte characters are not altered and the length
// is unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace voxmerin
