/*
 * Checks the conversion of Russian number words to digits and the grouping of digits in threes,
 * along with the word lookup and text scanning helpers. Most tests are tables of input and
 * expected output passed to one helper that converts each row. The rows show which neighbouring
 * words join into one number, and when a four-digit number stays ungrouped because it reads as a
 * year or part of a date.
 */
#include "voxmerin/text_insertion/number_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin {
namespace {

struct Case {
  std::string text;
  std::string expected;
};

// Prints the input on failure, because all rows share one assertion.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(convert_number_words(c.text), c.expected) << c.text;
}

TEST(NumberWords, SimpleSequences) {
  // Words join only when each can fill a lower place than the one before: "двадцать пять" is 25,
  // but "десять пять" stays 10 and 5. Whitespace may separate them, a comma or hyphen may not. A
  // larger scale after a smaller one starts a new number.
  expect_all({
      {"двадцать пять", "25"},
      {"сто пять", "105"},
      {"сто двадцать", "120"},
      {"ноль", "0"},
      {"две тысячи двести", "2 200"},
      {"тысяча", "1 000"},
      {"пять тысяч", "5 000"},
      {"двадцать пять тысяч", "25 000"},
      {"сто двадцать тысяч", "120 000"},
      {"миллион двести тысяч", "1 200 000"},
      {"тысяча миллион", "1 000 1 000 000"},
      {"Трёх яблок", "3 яблок"},
      {"ДВАДЦАТИ", "20"},
      {"двадцать\nпять", "25"},
      {"двадцать-пять", "20-5"},
      {"двадцать, пять", "20, 5"},
      {"пять пять", "5 5"},
      {"двадцать двадцать", "20 20"},
      {"десять пять", "10 5"},
      {"сто сто", "100 100"},
      {"сорок два и нуль", "42 и нуль"},
      {"первый двадцатого", "первый двадцатого"},
      {"восемьюдесятью восемьдесят", "восемьюдесятью 80"},
      {"миллиард миллиардов миллиардов", "1 000 000 000 1 000 000 000 1 000 000 000"},
  });
}

// Compound numbers that read naturally in Russian: the hundreds, tens and
// units of one group all join, also right after a scale word.
TEST(NumberWords, CompoundGroupsJoin) {
  // "двенадцать" fills both tens and units, so it joins a hundred (212) but not "двадцать" (20
  // 12).
  expect_all({
      {"сто двадцать пять", "125"},
      {"сто двадцать пять тысяч", "125 000"},
      {"две тысячи двадцать", "2 020"},
      {"две тысячи пять", "2 005"},
      {"тысяча девятьсот восемьдесят четыре года", "1984 года"},
      {"три миллиона сто двадцать одна тысяча семьсот", "3 121 700"},
      {"двести двенадцать", "212"},
      {"двадцать двенадцать", "20 12"},
      {"сто двенадцать три", "112 3"},
  });
}

TEST(NumberWords, ScaleWordAfterDigitsIsLeftAlone) {
  // A scale word directly after digits is neither multiplied nor converted to its own value,
  // though an ordinary unit word there still is.
  expect_all({
      {"5тысяч", "5тысяч"},
      {"5 тысяч рублей", "5 тысяч рублей"},
      {"5 пять", "5 5"},
  });
}

TEST(NumberWords, LargestSequence) {
  EXPECT_EQ(convert_number_words("девятьсот девяносто девять миллиардов девятьсот девяносто девять "
                                 "миллионов девятьсот девяносто девять тысяч девятьсот девяносто "
                                 "девять"),
            "999 999 999 999");
}

TEST(NumberWords, DigitGrouping) {
  // "2024" is grouped unless a year word or a date-like neighbour follows or precedes it. Digits
  // of other scripts are left alone.
  expect_all({
      {"123456", "123 456"},
      {"89161234567", "89 161 234 567"},
      {"12345", "12 345"},
      {"999", "999"},
      {"2024", "2 024"},
      {"2024.", "2 024."},
      {"в 2024 году", "в 2024 году"},
      {"1990 г.", "1990 г."},
      {"2024 годах", "2 024 годах"},
      {"12.05.2024", "12.05.2024"},
      {"5/2024", "5/2024"},
      {"123/2024", "123/2 024"},
      {"2024-05-12", "2024-05-12"},
      {"2024.5", "2024.5"},
      {"2024-05", "2024-05"},
      {"2024-123", "2 024-123"},
      {"2024-05-123", "2 024-05-123"},
      {"٢٠٢٤٥", "٢٠٢٤٥"},
  });
}

// Lookup ignores case and accepts inflected forms, but only listed spellings; an empty word finds
// nothing.
TEST(NumberWords, Lookup) {
  EXPECT_EQ(lookup_number_word("Четырьмя"), (NumberWord{4, NumberWordKind::unit}));
  EXPECT_EQ(lookup_number_word("восьмьюстами"), (NumberWord{800, NumberWordKind::hundred}));
  EXPECT_EQ(lookup_number_word("МИЛЛИАРДАХ"), (NumberWord{1000000000, NumberWordKind::scale}));
  EXPECT_FALSE(lookup_number_word("восемьюстами"));
  EXPECT_FALSE(lookup_number_word("тыща"));
  EXPECT_FALSE(lookup_number_word(""));
}

TEST(NumberWords, LetterRunsAndYearWords) {
  const std::string text = "12 ab-вг";
  // Ranges are byte offsets with an exclusive end: each Cyrillic letter takes two bytes, so "вг"
  // spans 6 to 10.
  EXPECT_EQ(next_letter_run(text, 0), (TextRange{3, 5}));
  EXPECT_EQ(next_letter_run(text, 5), (TextRange{6, 10}));
  EXPECT_FALSE(next_letter_run(text, 10));
  EXPECT_TRUE(starts_with_year_word("  года"));
  EXPECT_TRUE(starts_with_year_word("\nг."));
  EXPECT_FALSE(starts_with_year_word("годы"));
  EXPECT_FALSE(starts_with_year_word(", год"));
}

}  // namespace
}  // namespace voxmerin
