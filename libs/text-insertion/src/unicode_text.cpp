/*
 * Classifies, case-maps and splits UTF-8 text. The scanning functions decode one character at a
 * time and advance by its decoded length, so they need the decoder to return a nonzero length
 * inside the text. Character classes come from ICU properties, and the case functions all go
 * through map_case, which uses one shared ICU case map.
 */
#include "unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::text {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).len) ++n;
  return n;
}

bool is_horizontal_space(char32_t cp) { return !is_line_break(cp) && is_unicode_white_space(cp); }
bool is_line_break(char32_t cp) { return cp == U'\n' || cp == U'\r'; }
// The category mask has one bit per general category, so this covers all the punctuation
// subcategories. Symbols such as "+" are not punctuation, which lets "c++" keep its signs when
// separators are collapsed.
bool is_punctuation(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_P_MASK) != 0; }
bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }
bool is_numeric(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0; }
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
bool is_lowercase(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }
bool is_uppercase(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool is_separator_character(char32_t cp) { return is_unicode_white_space(cp) || is_punctuation(cp); }

// Empty text passes, whereas any_char returns false for it.
bool all_chars(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decode_utf8_at(text, i);
    if (!test(d.cp)) return false;
    i += d.len;
  }
  return true;
}

bool any_char(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar d = decode_utf8_at(text, i);
    if (test(d.cp)) return true;
    i += d.len;
  }
  return false;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Opened on first use and kept until the program exits; initialization of a local static is
// thread-safe. A failed open aborts the process, so callers never get a null map.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) std::abort();
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFunction fn) {
  if (text.empty()) return {};
  // Invalid bytes are repaired first, and if the mapping fails the caller gets this repaired copy,
  // not the original bytes.
  const std::string valid = repair_utf8(text);
  // Case mapping can lengthen text, so half as much again plus 8 bytes is reserved: 10 bytes of
  // input get a 23-byte buffer.
  std::string out(valid.size() + valid.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                   static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs in n, so the second attempt gets a buffer of
      // exactly that size.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace

std::string to_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }
std::string to_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
// Returns a string because one character can map to several, as "ß" does to "SS".
std::string upper_char(char32_t cp) { return to_upper(utf8_of(cp)); }
std::string lower_char(char32_t cp) { return to_lower(utf8_of(cp)); }

std::optional<char32_t> last_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return decode_utf8_before(text, text.size()).cp;
}

std::optional<char32_t> first_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return decode_utf8_at(text, 0).cp;
}

std::string collapse_separator_runs(std::string_view piece) {
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < piece.size();) {
    const DecodedChar d = decode_utf8_at(piece, i);
    if (is_separator_character(d.cp)) {
      // Only the first separator of a run writes a space. " новая,  строка " becomes " новая
      // строка " here, and the final trim removes the outer spaces.
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out.append(piece.substr(i, d.len));
      in_run = false;
    }
    i += d.len;
  }
  return std::string(trim_unicode_white_space(out));
}

// The pieces are views into the argument, which must outlive them. Empty pieces are kept: "a||b"
// gives "a", "" and "b".
std::vector<std::string_view> split_at_bars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = s.find('|', start);
    if (bar == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, bar - start));
    start = bar + 1;
  }
}

}  // namespace voxmerin::text
