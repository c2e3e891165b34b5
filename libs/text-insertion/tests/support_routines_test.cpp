/*
 * Tests small text helpers: filtering caret context, ordering trigger phrases and turning them
 * into patterns, widening ranges over separators, and settling final periods. They are free
 * functions checked on their own, except that the trigger patterns are run through Regex, since a
 * match shows whether the pattern text works.
 */
#include "voxmerin/text_insertion/support_routines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "voxmerin/text_insertion/regex.hpp"

namespace voxmerin {
namespace {

TEST(SupportRoutines, VisibleContextCharacters) {
  // The array keeps the U+0000 in the middle; its length leaves out the final one.
  const char32_t chars[] =
      U"a\u200Bb\u00ADc\u00A0\u2028\u0000\u061C\u200F\u202A\u202E"
      U"\u2060\u2066\u2069\uFEFF\uFFFC\u2070";
  std::u32string kept;
  // Taking one off the array size drops the closing U+0000, while a view built without a length
  // would stop at the one in the middle.
  for (char32_t c : std::u32string_view(chars, std::size(chars) - 1)) {
    if (is_visible_context_character(c)) kept += c;
  }
  EXPECT_EQ(kept, U"abc\u00A0\u2028\u2070");
}

TEST(SupportRoutines, TriggerPhraseOrderIsLongestFirstAndStable) {
  // "abcdef" and "абвгде" both have six characters but 6 and 12 bytes. Keeping their given order
  // shows that length is counted in characters.
  std::vector<TriggerPhraseEntry> entries = {{"ней", 0}, {"нейросеть", 1}, {"нейро", 2}, {"abcdef", 3}, {"абвгде", 4}};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return trigger_phrase_order(a, b) < 0; });
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.phrase);
  EXPECT_EQ(order, (std::vector<std::string>{"нейросеть", "abcdef", "абвгде", "нейро", "ней"}));
}

TEST(SupportRoutines, TriggerPhrasePatternsMatchAcrossSeparators) {
  // A phrase with nothing in it still gives an entry, an empty pattern, so results line up with
  // phrases by index.
  const auto sources = trigger_phrase_patterns({{" выполни  команду ", 0}, {"c++", 1}, {"  ", 2}});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[2], "");
  auto phrase = text::Regex::compile(sources[0]);
  ASSERT_TRUE(phrase);
  EXPECT_TRUE(phrase->is_match("выполни, команду"));
  EXPECT_TRUE(phrase->is_match("выполни — команду"));
  EXPECT_FALSE(phrase->is_match("выполникоманду"));
  auto plus = text::Regex::compile(sources[1]);
  ASSERT_TRUE(plus);
  EXPECT_TRUE(plus->is_match("c++"));
  EXPECT_FALSE(plus->is_match("cc"));
}

TEST(SupportRoutines, WidensRangesOverSeparators) {
  const std::string text = "скажи,  команду!  дальше";
  const std::size_t start = text.find("команду");
  const auto widened = widen_ranges_over_separators(text, {{start, start + std::string("команду").size()}});
  ASSERT_EQ(widened.size(), 1u);
  EXPECT_EQ(text.substr(widened[0].start, widened[0].end - widened[0].start), ",  команду!  ");
  // Line breaks are separators too: from "a" at 2 to 3 the range grows to all five bytes.
  EXPECT_EQ(widen_ranges_over_separators("\n a \n", {{2, 3}}), (std::vector<TextRange>{{0, 5}}));
}

TEST(SupportRoutines, DropsPeriodAfterProtectedLiteralMarker) {
  const ProtectedLiteralList items = {{"VXPROTECTEDLITERAL0TOKEN", "https://a.ru"}, {"VXPROTECTEDLITERAL1TOKEN", "М"}};
  struct Case {
    std::string text, expected;
  };
  // Only a single period right after the marker goes: with ".." both stay, and the one ending the
  // "дальше." line is kept since no marker precedes it.
  const std::vector<Case> cases = {
      {"VXPROTECTEDLITERAL0TOKEN.  \nдальше.", "VXPROTECTEDLITERAL0TOKEN  \nдальше."},
      {"см VXPROTECTEDLITERAL0TOKEN.\r\n", "см VXPROTECTEDLITERAL0TOKEN\r\n"},
      {"VXPROTECTEDLITERAL0TOKEN..", "VXPROTECTEDLITERAL0TOKEN.."},
      {"слово.", "слово."},
      // A single capital letter is not a literal: its period stays.
      {"VXPROTECTEDLITERAL1TOKEN.", "VXPROTECTEDLITERAL1TOKEN."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_period_after_protected_literal(c.text, items), c.expected);
}

TEST(SupportRoutines, TrailingPeriodPerLine) {
  // Lines that are empty or blank get no period, and neither does one that ends in "!". Removal
  // takes a whole run, so "раз..." becomes "раз".
  EXPECT_EQ(apply_trailing_period_per_line("раз\nдва\n\n  \nтри!", true), "раз.\nдва.\n\n  \nтри!");
  EXPECT_EQ(apply_trailing_period_per_line("раз...\nдва.", false), "раз\nдва");
  EXPECT_EQ(apply_trailing_period_per_line("", true), "");
}

}  // namespace
}  // namespace voxmerin
