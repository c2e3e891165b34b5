#pragma once

// UTF-8 and UTF-16 text.
//
// Text is UTF-8 in std::string. Strings that came from the operating system
// may also hold an unpaired surrogate (U+D800..U+DFFF) as its own three-byte
// sequence (the "WTF-8" form); the UTF-16 conversions below keep such a
// surrogate as one unchanged code unit.
//
// Invalid input is never rejected by the conversions: each maximal ill-formed
// subpart becomes one U+FFFD, as a lossy decoder does it
// ("\xE2\x82" → one U+FFFD, "\xFF\xFE" → two, "\xF0\x9F\x98" + "A" → U+FFFD "A").

#include <cstddef>
#include <string>
#include <string_view>

namespace voxmerin {

// True when `text` is well-formed UTF-8 (surrogates are not well-formed).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the code point `cp` (which the caller keeps
// below 0x110000; a surrogate gets its three-byte form).
void append_utf8(std::string& out, char32_t cp);

// The UTF-8 form of one character; a surrogate or a value above U+10FFFF
// gives U+FFFD.
std::string utf8_of(char32_t cp);

// `text` with every ill-formed subpart (surrogates included) replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// UTF-8 (or WTF-8) to UTF-16: a code point below U+10000 is one unit, an
// unpaired surrogate is kept as its own unit, U+10000 and up become a pair.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to well-formed UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-16 to WTF-8: unpaired surrogates keep their own three-byte sequence,
// so that utf8_to_utf16(utf16_to_wtf8(s)) == s for every s.
std::string utf16_to_wtf8(std::u16string_view text);

// Number of UTF-16 code units of utf8_to_utf16(text), computed without
// building it.
std::size_t utf16_length(std::string_view text);

// One character of UTF-8 text: its code point and its length in bytes (at
// least 1). An ill-formed subpart (surrogates included) is one U+FFFD of
// that subpart's length, the rule of repair_utf8, so a walk over any input
// moves forward and ends.
struct DecodedChar {
  char32_t cp;
  std::size_t len;
};

// The character that starts at byte `pos` (pos < text.size()).
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);
// The character that ends just before byte `pos` (0 < pos <= text.size()):
// U+FFFD of length 1 when no well-formed character ends exactly there.
DecodedChar decode_utf8_before(std::string_view text, std::size_t pos);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp);

// `text` without the White_Space characters at both ends (at its end only).
std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);

// `text` with the ASCII letters A-Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace voxmerin
