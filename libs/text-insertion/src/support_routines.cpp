/*
 * Builds regular expressions from trigger phrases, widens byte ranges over separators, classifies
 * context characters and adjusts the periods that end lines. The line-based functions go through
 * split_after_line_feeds, whose pieces keep their line feed, so appending the processed pieces
 * rebuilds the text with its breaks. Dropping a period after a literal relies on the literal still
 * standing as a marker, so it has to run before markers are replaced. Nothing here keeps state
 * between calls.
 */
#include "voxmerin/text_insertion/support_routines.hpp"

#include <algorithm>

#include "protected_literals_internal.hpp"
#include "voxmerin/text_insertion/regex.hpp"
#include "unicode_text.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace voxmerin {

namespace {
constexpr std::string_view kTriggerSeparator = "[\\s\\p{P}]+";
}

// False for zero-width characters, direction controls, the soft hyphen and the object replacement
// character. Ordinary spaces and line breaks still count as visible.
bool is_visible_context_character(char32_t c) {
  switch (c) {
    case 0x0000:
    case 0x00AD:
    case 0x061C:
    case 0x2060:
    case 0xFEFF:
    case 0xFFFC: return false;
    default: break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2066 && c <= 0x2069) return false;
  return true;
}

// Words are escaped one by one and joined with the separator class, so "new line" becomes
// new[\s\p{P}]+line and also matches "new, line". White space at either end adds nothing, and a
// blank alternative gives an empty pattern.
std::string trigger_alternative_to_pattern(std::string_view alternative) {
  std::string out;
  std::size_t i = 0;
  while (i < alternative.size()) {
    // Skip white space, then take one word.
    auto d = decode_utf8_at(alternative, i);
    if (is_unicode_white_space(d.cp)) {
      i += d.len;
      continue;
    }
    std::size_t end = i;
    while (end < alternative.size()) {
      auto e = decode_utf8_at(alternative, end);
      if (is_unicode_white_space(e.cp)) break;
      end += e.len;
    }
    if (!out.empty()) out += kTriggerSeparator;
    out += text::escape_literal(alternative.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<std::string> trigger_phrase_patterns(std::vector<TriggerPhraseEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(trigger_alternative_to_pattern(e.phrase));
  return out;
}

// Longer phrases sort first, hence the swapped operands, so a phrase precedes any shorter one it
// contains. Equal lengths fall back to ascending position.
std::strong_ordering trigger_phrase_order(const TriggerPhraseEntry& a, const TriggerPhraseEntry& b) {
  const auto la = text::char_count(a.phrase);
  const auto lb = text::char_count(b.phrase);
  if (la != lb) return lb <=> la;
  return a.position <=> b.position;
}

// Offsets are bytes, moved by whole characters. Ranges are widened independently and not merged,
// so two ranges on either side of one separator run can overlap afterwards.
std::vector<TextRange> widen_ranges_over_separators(std::string_view text, const std::vector<TextRange>& ranges) {
  std::vector<TextRange> out;
  out.reserve(ranges.size());
  for (TextRange r : ranges) {
    while (r.start > 0) {
      auto d = decode_utf8_before(text, r.start);
      if (!text::is_separator_character(d.cp)) break;
      r.start -= d.len;
    }
    while (r.end < text.size()) {
      auto d = decode_utf8_at(text, r.end);
      if (!text::is_separator_character(d.cp)) break;
      r.end += d.len;
    }
    out.push_back(r);
  }
  return out;
}

// "a\nb" gives "a\n" and "b"; a final line feed adds no empty piece, and empty text gives no
// pieces. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_after_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

namespace {

// The marker text that ends exactly at the end of `text`, if any.
std::string_view trailing_marker(std::string_view text) {
  constexpr std::string_view kSuffix = "TOKEN";
  if (!text.ends_with(kSuffix)) return {};
  std::size_t start = text.size() - kSuffix.size();
  const std::size_t digits_end = start;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  // At least one digit is required, and the prefix must fit before the digits or the subtraction
  // below would wrap around.
  if (start == digits_end || start < kProtectedLiteralMarkerPrefix.size()) return {};
  start -= kProtectedLiteralMarkerPrefix.size();
  if (text.substr(start, kProtectedLiteralMarkerPrefix.size()) != kProtectedLiteralMarkerPrefix) return {};
  return text.substr(start);
}

}  // namespace

std::string drop_period_after_protected_literal(std::string_view text, const ProtectedLiteralList& items) {
  const text::MarkerTable table(items);
  std::vector<signed char> literal_test(items.size(), -1);  // is_protected_literal, once per entry
  // The result is cached per entry because the same literal can come up on many lines.
  auto passes = [&](std::size_t index) {
    if (literal_test[index] < 0) literal_test[index] = is_protected_literal(items[index].literal) ? 1 : 0;
    return literal_test[index] == 1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::string_view line : split_after_line_feeds(text)) {
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    const std::string_view content = trim_unicode_white_space_end(body);
    bool drop = false;
    if (!content.empty() && content.back() == '.') {
      const std::string_view marker = trailing_marker(content.substr(0, content.size() - 1));
      // One marker can map to several entries; a single one that passes is enough to drop the
      // period.
      if (const std::vector<std::size_t>* found = marker.empty() ? nullptr : table.find(marker)) {
        drop = std::any_of(found->begin(), found->end(), passes);
      }
    }
    if (!drop) {
      out.append(line);
      continue;
    }
    out.append(content.substr(0, content.size() - 1));
    // content is a prefix of line, so its size is also the offset where the trailing white space
    // and line feed begin. Only the one period is lost.
    out.append(line.substr(content.size()));
  }
  return out;
}

std::string apply_trailing_period_per_line(std::string_view text, bool add) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::string_view line : split_after_line_feeds(text)) out += apply_trailing_period_rule(line, add);
  return out;
}

namespace text {

// Results keep the order of sources, so an index is valid for both vectors.
std::vector<Regex> compile_protected_literal_patterns(const std::vector<std::string>& sources) {
  std::vector<Regex> out;
  out.reserve(sources.size());
  for (const auto& s : sources) out.push_back(Regex::compile_or_die(s, "valid protected literal regex"));
  return out;
}

}  // namespace text

}  // namespace voxmerin
