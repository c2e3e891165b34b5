// Autoreplacement rules and the rule block.

#include "voxmerin/records/replacements.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

TEST(ReplacementRule, DefaultRulesInCompactForm) {
  const auto rules = default_replacement_rules();
  // Must be an assertion that stops the test, because the lines below index the list up to 12.
  ASSERT_EQ(rules.size(), 13u);
  // One trigger holds several spoken forms, separated by a vertical bar.
  EXPECT_EQ(compact(rules.front()), R"({"id":"default-question-mark","enabled":true,"kind":"punctuation",)"
                                    R"("trigger":"знак вопроса|вопросительный знак","replacement":"?","flags":"giu"})");
  EXPECT_EQ(compact(rules[5]).find(R"("replacement":"—")") != std::string::npos, true);
  // In a raw string \n is two characters, the JSON escape for one line break. The paragraph rule
  // below has two of them, meaning two line breaks.
  EXPECT_EQ(compact(rules[11]), R"({"id":"default-newline","enabled":true,"kind":"line","trigger":"новая строка",)"
                                R"("replacement":"\n","flags":"giu"})");
  EXPECT_EQ(compact(rules[12]), R"({"id":"default-paragraph","enabled":true,"kind":"paragraph",)"
                                R"("trigger":"новый абзац|новый параграф","replacement":"\n\n","flags":"giu"})");
}

TEST(ReplacementRule, ReadingFormsAndFailures) {
  // The flags are empty here, not the "giu" of the default rules: a rule read without flags gets
  // an empty string.
  const ReplacementRule regexp{"r", true, ReplacementKind::Regexp, "\\d+", "#", ""};
  // Three spellings of one rule: an object without flags, an object whose kind is {"regexp":null},
  // and an array of five elements, which may end early because only flags can be left out.
  expect_read_as<ReplacementRule>(
      {
          R"({"id":"r","enabled":true,"kind":"regexp","trigger":"\\d+","replacement":"#"})",
          R"({"id":"r","enabled":true,"kind":{"regexp":null},"trigger":"\\d+","replacement":"#","flags":""})",
          R"(["r",true,"regexp","\\d+","#"])",
      },
      regexp);
  EXPECT_EQ(compact(regexp), R"({"id":"r","enabled":true,"kind":"regexp","trigger":"\\d+",)"
                             R"("replacement":"#","flags":""})");
  // Each row gives the input, the error when read as text and the error when read from a parsed
  // value. They part where the readers know different things: given seven elements, the text
  // reader stops after the sixth and finds trailing characters, while a parsed array has a known
  // length of 7. A bad kind is reported before the missing id, since members are read as they
  // come.
  const Refused cases[] = {
      {R"({"id":"r","enabled":true,"kind":"phrase","trigger":"a"})",
       {D, "missing field `replacement`"},
       {D, "missing field `replacement`"}},
      {R"(["r",true,"phrase","a"])",
       {D, "invalid length 4, expected struct ReplacementRule with 6 elements"},
       {D, "invalid length 4, expected struct ReplacementRule with 6 elements"}},
      {R"(["r",true,"phrase","a","b","",7])",
       {S, "trailing characters"},
       {D, "invalid length 7, expected fewer elements in array"}},
      {R"({"kind":"Regexp"})",
       {D,
        "unknown variant `Regexp`, expected one of `phrase`, `punctuation`, `line`, "
        "`paragraph`, `regexp`"},
       {D,
        "unknown variant `Regexp`, expected one of `phrase`, `punctuation`, `line`, "
        "`paragraph`, `regexp`"}},
      {R"({"kind":3})", {S, "expected value"}, {D, "invalid type: integer `3`, expected string or map"}},
  };
  expect_refused<ReplacementRule>(cases);
}

TEST(ReplacementsSnapshot, OnlyAnAbsentListBringsTheDefaultRules) {
  const ReplacementsSnapshot defaults{true, default_replacement_rules()};
  // All three inputs lack the second member, items, so each gets the full default list, and
  // enabled falls back to true.
  expect_read_as<ReplacementsSnapshot>({"{}", "[]", "[true]"}, defaults);
  EXPECT_EQ(text_read<ReplacementsSnapshot>(R"({"enabled":false})"),
            (ReplacementsSnapshot{false, default_replacement_rules()}));
  // An explicit empty list is kept, so a user who has removed every rule does not get the defaults
  // back.
  EXPECT_EQ(value_read<ReplacementsSnapshot>(R"({"items":[]})"), (ReplacementsSnapshot{true, {}}));
  EXPECT_EQ(text_read<ReplacementsSnapshot>(R"([false,[]])"), (ReplacementsSnapshot{false, {}}));
  // The first rule is valid with five elements; the error comes from the second, which has one,
  // and is passed up unchanged.
  EXPECT_EQ(value_error<ReplacementsSnapshot>(R"({"items":[["a",true,"line","b","c"],["x"]]})"),
            (Failure{D, "invalid length 1, expected struct ReplacementRule with 6 elements"}));
  // The empty list has to be written out, because leaving it off would bring the default rules at
  // the next read.
  EXPECT_EQ(compact(ReplacementsSnapshot{true, {}}), R"({"enabled":true,"items":[]})");
}

}  // namespace
}  // namespace voxmerin
