#pragma once

// Small routines the formatter, the autoreplacement engine and the
// caret-context reader share.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/protected_literals.hpp"
#include "voxmerin/text_insertion/text_range.hpp"

namespace voxmerin {

// False for the invisible characters that the caret-context reader drops.
bool is_visible_context_character(char32_t c);

struct TriggerPhraseEntry {
  std::string phrase;
  std::uint64_t position = 0;
};

// One pattern source per entry, in input order: the phrase's words, each
// escaped, joined by a run of white space or punctuation.
std::vector<std::string> trigger_phrase_patterns(std::vector<TriggerPhraseEntry> entries);
// The same for one phrase.
std::string trigger_alternative_to_pattern(std::string_view alternative);

// Longer phrases (in characters) first; equal lengths by position.
std::strong_ordering trigger_phrase_order(const TriggerPhraseEntry& a, const TriggerPhraseEntry& b);

// Each range widened over the white space and punctuation around it.
std::vector<TextRange> widen_ranges_over_separators(std::string_view text, const std::vector<TextRange>& ranges);
inline std::vector<TextRange> widen_trigger_match(std::string_view text, const std::vector<TextRange>& matches) {
  return widen_ranges_over_separators(text, matches);
}

// Removes a full stop that ends a line's content right after the marker of a
// protected literal.
std::string drop_period_after_protected_literal(std::string_view text, const ProtectedLiteralList& items);
inline std::string strip_period_after_protected_literals(std::string_view text, const ProtectedLiteralList& items) {
  return drop_period_after_protected_literal(text, items);
}

// The trailing-period rule applied to every line (each keeps its LF).
std::string apply_trailing_period_per_line(std::string_view text, bool add);

// The text split after every LF; each piece keeps its LF.
std::vector<std::string_view> split_after_line_feeds(std::string_view text);

}  // namespace voxmerin
