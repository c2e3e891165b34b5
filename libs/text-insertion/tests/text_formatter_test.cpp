/*
 * Tests the full path from transcript to inserted text: replacement rules and switches, spacing,
 * capitals and final periods, then fitting the result to the text around the caret. The format
 * helper calls format_transcript with a context passed in directly, while the last test goes
 * through format_text_for_insertion, which asks a provider for that context. The expected strings
 * are exact, so a trailing space or its absence is part of each case.
 */
#include "voxmerin/text_insertion/text_formatter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace voxmerin {
namespace {

// The other switches keep their defaults. A context given to format_transcript still takes effect
// with smartInsertion off, as the " Москва. " case shows.
TextFormattingOptions plain() {
  TextFormattingOptions o;
  o.smartInsertion = false;
  return o;
}

ReplacementRule rule(ReplacementKind kind, std::string trigger, std::string replacement = "") {
  return {"r", true, kind, std::move(trigger), std::move(replacement), ""};
}

std::string format(std::string_view text, const TextFormattingOptions& o,
                   std::optional<TextContext> context = std::nullopt) {
  return format_transcript(text, context, o);
}

TEST(TextFormatter, DefaultsWithoutContext) {
  struct Case {
    std::string text, expected;
  };
  // Spaces inside numbers close up only in some forms: "3, 5" becomes "3,5" but "3, 50" stays, and
  // "10: 30" becomes "10:30". Blank lines get no period, and "ß" grows to two letters when
  // capitalised.
  const std::vector<Case> cases = {
      {"  \n\t ", ""},
      {"привет мир", "Привет мир. "},
      {"привет. как дела? хорошо", "Привет. Как дела? Хорошо. "},
      {"  «да» — сказал он ", "«Да» — сказал он. "},
      {"раз\n\n  \nдва", "Раз.\n\n \nДва. "},
      {"а ,б", "А, б. "},
      {"итого 3, 5 и 3, 50 в 10: 30", "Итого 3,5 и 3, 50 в 10:30. "},
      {"ß", "SS. "},
      {"123", "123. "},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.text, plain()), c.expected) << c.text;
}

TEST(TextFormatter, Switches) {
  struct Case {
    bool TextFormattingOptions::*option;
    std::string text, expected;
  };
  using O = TextFormattingOptions;
  const std::vector<Case> cases = {
      {&O::addPunctuation, "кое-как, да!", "Коекак да. "},
      {&O::addPunctuation, "«» ?!", " "},
      {&O::addPunctuation, "раз…  — два\n три", "Раз… — Два.\n Три. "},
      {&O::capitalizeFirstWord, "Москва. Город", "москва. город. "},
      {&O::addTrailingPeriod, "Готово...", "Готово "},
      {&O::addTrailingPeriod, "Да!.", "Да! "},
      {&O::uppercaseText, "straße", "STRASSE. "},
      {&O::convertNumbers, "двадцать пять рублей", "25 рублей. "},
      {&O::replaceTypography, "«да» — “нет” – …", "\"Да\" - “нет” – … "},
  };
  for (const auto& c : cases) {
    auto o = plain();
    // Each case turns one option to the opposite of its default, so changing a default reverses
    // what the case tests.
    o.*c.option = !(o.*c.option);
    EXPECT_EQ(format(c.text, o), c.expected) << c.text;
  }
}

TEST(TextFormatter, LineRuleGetsPeriodsAndCapitalsOnEveryLine) {
  auto o = plain();
  o.rules = {rule(ReplacementKind::Line, "новая строка")};
  // The line break from the rule is in place before periods and capitals are set, so both
  // resulting lines get them.
  EXPECT_EQ(format("раз новая строка два", o), "Раз.\nДва. ");
  o.rules = {rule(ReplacementKind::Paragraph, "новый абзац")};
  EXPECT_EQ(format("конец: новый абзац", o), "Конец.\n\n");
}

TEST(TextFormatter, ProtectedLiteralsSurviveFormatting) {
  auto o = plain();
  o.rules = {rule(ReplacementKind::Phrase, "почта", "user@mail.ru")};
  EXPECT_EQ(format("моя почта", o), "Моя user@mail.ru ");
  o.uppercaseText = true;
  EXPECT_EQ(format("моя почта", o), "МОЯ USER@MAIL.RU ");

  auto lower = plain();
  lower.capitalizeFirstWord = false;
  lower.rules = {rule(ReplacementKind::Phrase, "город", "Москва")};
  EXPECT_EQ(format("Город большой", lower), "Москва большой. ");
  // The marker of the capital is not re-cased by the caret context either.
  lower.capitalizeFirstWord = true;
  EXPECT_EQ(format("город", lower, TextContext{"abc", ""}), " Москва. ");
}

TEST(TextFormatter, CaretContext) {
  struct Case {
    std::string text, before, after, expected;
  };
  // The text before the caret decides the leading space and the capital: "Привет," gives " мир",
  // "да." gives " Мир" and "(" gives "мир" without a space. The text after it decides the ending:
  // before ", и" neither period nor space is added, before "5" only a space, before "Да" both.
  const std::vector<Case> cases = {
      {"Мир.", "Привет,", "", " мир. "}, {"мир", "да.", "", " Мир. "}, {"мир", "да\n", "", "Мир. "},
      {"мир", "да ", "", "мир. "},       {"мир", "", "", "Мир. "},     {"мир", "(", "", "мир. "},
      {"мир", "ab", "", " мир. "},       {"мир", "…", "", "мир. "},    {"мир", "$", ")", "мир"},
      {"мир", "", ", и", "Мир"},         {"мир", "", " и", "Мир"},     {"мир", "", "5", "Мир "},
      {"мир", "", "Да", "Мир. "},        {"мир", "", "\n", "Мир."},    {", мир", "да", "", ", мир. "},
      {"«мир", "", "x", "«Мир "},        {"мир (", "", "x", "Мир ("},
  };
  auto o = plain();
  o.smartInsertion = true;
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.text, o, TextContext{c.before, c.after}), c.expected)
        << c.text << " | " << c.before << " | " << c.after;
  }
}

TEST(TextFormatter, TrailingPeriodRule) {
  struct Case {
    std::string line;
    bool add;
    std::string expected;
  };
  // The period goes before trailing blanks and the line break, so "да \t\r\n" becomes "да.
  // \t\r\n". Removal takes the whole run of periods but leaves other marks, as in "да!.".
  const std::vector<Case> cases = {
      {"да", true, "да."},      {"да \t\r\n", true, "да. \t\r\n"},
      {"да?\n", true, "да?\n"}, {"да…", true, "да…"},
      {"\n", true, "\n"},       {"  \n", true, "  \n"},
      {"да...", false, "да"},   {"да!.", false, "да!"},
      {".", false, ""},         {"\u00A0", true, "\u00A0."},  // only spaces and tabs are blanks here
  };
  for (const auto& c : cases) EXPECT_EQ(apply_trailing_period_rule(c.line, c.add), c.expected) << c.line;
}

TEST(TextFormatter, NormalizeSpacing) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"a , b", "a, b"},
      {"a,b", "a, b"},
      {"3,5 и 3, 5 и 3, 50", "3,5 и 3,5 и 3, 50"},
      {"10: 30 и 1. 5", "10:30 и 1.5"},
      {"a  \t b", "a b"},
      {" a ", " a "},
      {"a \n b", "a \n b"},
      {"a .b", "a. b"},
      {"a.\"b", "a.\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_spacing(c.text), c.expected) << c.text;
}

// Hands out a fixed answer and counts its calls in an int that belongs to the test, because the
// provider itself is owned by SharedTextContextProvider once it is built.
class FakeProvider : public TextContextProvider {
 public:
  explicit FakeProvider(TextContextRead answer, int* reads) : answer_(std::move(answer)), reads_(reads) {}
  TextContextRead read_text_context() override {
    ++*reads_;
    return answer_;
  }

 private:
  TextContextRead answer_;
  int* reads_;
};

TEST(TextFormatter, FormatForInsertionReadsContextOnlyWithSmartInsertion) {
  int reads = 0;
  const TextContextIssue issue{TextContextIssueKind::Unavailable, "text_context_win32_fallback"};
  SharedTextContextProvider shared;
  shared.provider = std::make_unique<FakeProvider>(TextContextRead{TextContext{"Привет,", ""}, issue}, &reads);

  // Smart insertion is on by default, hence one read. The issue is passed along even though a
  // context came with it.
  TextFormattingOptions o;
  auto result = format_text_for_insertion(shared, "Мир", o);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(result.text, " мир. ");
  EXPECT_EQ(result.contextIssue, issue);

  // Blank input still reads the context, though the resulting text is empty.
  result = format_text_for_insertion(shared, "   ", o);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(result.text, "");

  o.smartInsertion = false;
  result = format_text_for_insertion(shared, "Мир", o);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(result.text, "Мир. ");
  EXPECT_FALSE(result.contextIssue);
}

}  // namespace
}  // namespace voxmerin
