#pragma once

// Character-level helpers on UTF-8 text: decoding, the Unicode classes the
// text routines test, and full case mappings. Positions are byte offsets that
// always fall on character boundaries.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::text {

// Decoding (decode_utf8_at, decode_utf8_before, utf8_of), White_Space and
// trimming are the common ones of voxmerin/common/utf.hpp.

// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view text);

bool is_horizontal_space(char32_t cp);  // White_Space other than LF and CR
bool is_line_break(char32_t cp);        // LF or CR
bool is_punctuation(char32_t cp);       // general category P
bool is_alphabetic(char32_t cp);        // Alphabetic
bool is_numeric(char32_t cp);           // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);
bool is_lowercase(char32_t cp);            // Lowercase
bool is_uppercase(char32_t cp);            // Uppercase
bool is_separator_character(char32_t cp);  // white space or punctuation

// Whether every (or any) character of `text` passes `test`.
bool all_chars(std::string_view text, bool (*test)(char32_t));
bool any_char(std::string_view text, bool (*test)(char32_t));

// Full default case mappings (root locale); lower-casing a text applies the
// final-sigma rule.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string upper_char(char32_t cp);
std::string lower_char(char32_t cp);

// Last character of `text`, if any.
std::optional<char32_t> last_char(std::string_view text);
std::optional<char32_t> first_char(std::string_view text);

// Every run of white space or punctuation replaced by one space, then trimmed.
std::string collapse_separator_runs(std::string_view text);

// The pieces between the "|" characters (one piece when there is none).
std::vector<std::string_view> split_at_bars(std::string_view text);

}  // namespace voxmerin::text
