/*
 * Checks how replacement rules change dictated text, how regexp rules are validated, and how the
 * growth of the text is limited. Most cases run a single rule through a small helper and compare
 * the final text. Text that later steps must not touch is swapped for numbered markers during a
 * run, with the originals collected in a list. Some tests therefore look at the marked text and
 * its list, while others compare the text after the originals are put back.
 */
#include "voxmerin/text_insertion/autoreplace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin {
namespace {

// Builds an enabled rule with a fixed id. Tests that need a disabled rule clear the flag on the
// result.
ReplacementRule rule(ReplacementKind kind, std::string trigger, std::string replacement = "", std::string flags = "") {
  return {"r", true, kind, std::move(trigger), std::move(replacement), std::move(flags)};
}

// Keeps the marked text together with its literals, since the markers can only be resolved with
// the list from the same run.
struct Outcome {
  std::string text;
  ProtectedLiteralList literals;
};

// Leaves the markers in the text, so a test can check what was masked as well as the wording.
Outcome apply(std::string text, std::vector<ReplacementRule> rules, bool add_period = true) {
  TextFormattingOptions options;
  options.rules = std::move(rules);
  Outcome run;
  run.text = apply_autoreplacements(std::move(text), options, add_period, run.literals);
  return run;
}

// Restores the literals after the run, for tests that care only about the text a user would see.
std::string replaced(std::string text, ReplacementRule r, bool add_period = true) {
  Outcome run = apply(std::move(text), {std::move(r)}, add_period);
  return restore_protected_literals(run.text, run.literals);
}

// Covers both switches: the one for all replacements and the one on a single rule. The sample
// includes a web address, so the empty literal list shows that nothing is masked either when
// replacements are off.
TEST(Autoreplace, SwitchedOffOrDisabledRulesLeaveTextByteForByte) {
  TextFormattingOptions options;
  options.replacementsEnabled = false;
  options.rules = {rule(ReplacementKind::Phrase, "кот", "пёс")};
  ProtectedLiteralList literals;
  EXPECT_EQ(apply_autoreplacements("кот http://a.ru кот", options, true, literals), "кот http://a.ru кот");
  EXPECT_TRUE(literals.empty());

  auto disabled = rule(ReplacementKind::Phrase, "кот", "пёс");
  disabled.enabled = false;
  EXPECT_EQ(apply("кот", {disabled}).text, "кот");
}

// Every alternative of these triggers is empty or made of separators only, so nothing is left to
// search for. The text has its own loose punctuation, which would reveal any stray tidying.
TEST(Autoreplace, TriggerWithoutWordsChangesNothingWhateverTheKind) {
  for (auto kind :
       {ReplacementKind::Phrase, ReplacementKind::Punctuation, ReplacementKind::Line, ReplacementKind::Paragraph}) {
    for (std::string trigger : {"", "   ", " ,|;| ! ", "|||"}) {
      EXPECT_EQ(apply("a , b ; c", {rule(kind, trigger, ",")}).text, "a , b ; c") << trigger;
    }
  }
}

// Alternatives that differ only in case or outer separators count as duplicates, and the first
// spelling is kept. If no alternative has a word, the result is an empty string.
TEST(Autoreplace, NormalizesTriggerAlternatives) {
  EXPECT_EQ(normalize_trigger_alternatives("Точка|точка| , точка"), "Точка");
  EXPECT_EQ(normalize_trigger_alternatives(" новая,  строка |"), "новая строка");
  EXPECT_EQ(normalize_trigger_alternatives("|| ; |"), "");
}

struct PhraseCase {
  std::string trigger;
  std::string replacement;
  std::string text;
  std::string expected;
};

TEST(Autoreplace, PhraseRules) {
  // Triggers match whole words only, so "кот" is not found in "котлета" or "скот", and separators
  // between trigger words may vary. The longer alternative wins: "знак вопроса" gives "Z", not "Z
  // вопроса". An empty replacement leaves the spaces on both sides, hence the double space in "мой
  // спит". Case carries over to an ordinary word but not to a mail address.
  const std::vector<PhraseCase> cases = {
      {"Точка|точка| , точка", "X", "точка ТОЧКА Точка", "X X X"},
      {"новая строка", "нс", "новая, строка и новая  строка", "нс и нс"},
      {"кот", "пёс", "котлета скот", "котлета скот"},
      {"кот", "пёс", "кот. кот", "пёс. пёс"},
      {"знак|знак вопроса", "Z", "знак вопроса", "Z"},
      {"кот", "", "мой кот спит", "мой  спит"},
      // The case of the spoken word carries over to a lower-case replacement.
      {"город", "москва", "Город", "Москва"},
      {"город", "москва", "город", "москва"},
      {"город", "Москва", "город", "Москва"},
      {"почта", "user@mail.ru", "Почта", "user@mail.ru"},
      {"число", "42", "Число", "42"},
      {"c++", "си", "c++ и c", "си и c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(c.text, rule(ReplacementKind::Phrase, c.trigger, c.replacement)), c.expected)
        << c.trigger << " in " << c.text;
  }
}

// Only the capital letter is masked: "М" goes into the list as literal 0, and the rest of the word
// stays in the text right after the marker.
TEST(Autoreplace, CapitalisedReplacementIsKeptAsProtectedLiteral) {
  Outcome run = apply("я живу в город", {rule(ReplacementKind::Phrase, "город", "Москва")});
  // A fatal check, because the next line reads element 0.
  ASSERT_FALSE(run.literals.empty());
  EXPECT_EQ(run.literals[0].literal, "М");
  EXPECT_EQ(run.text, "я живу в VXPROTECTEDLITERAL0TOKENосква");
  EXPECT_EQ(restore_protected_literals(run.text, run.literals), "я живу в Москва");
}

struct PunctuationCase {
  std::string replacement;
  std::string text;
  std::string expected;
};

TEST(Autoreplace, PunctuationRulesSpaceTheirMarks) {
  // Each mark sets its own spacing: a comma closes up to the word before it, and between digits it
  // takes no space on either side, so "3 запятая 5" gives "3,5". A comma already in the text is
  // not doubled. When the trigger is spoken twice in a row, the second one stays as a word. The
  // straight quote alternates by occurrence, so three of them give «, » and « again. A replacement
  // of "…" leaves the text unchanged.
  const std::vector<PunctuationCase> cases = {
      {",", "привет запятая мир", "привет, мир"},
      {",", "привет, запятая мир", "привет, мир"},
      {",", "запятая запятая", ", запятая"},
      {",", "3 запятая 5", "3,5"},
      {",", "3 запятая мир", "3, мир"},
      {":", "10 запятая 30", "10:30"},
      {"!", "ура запятая", "ура!"},
      {"?", "да запятая нет", "да? нет"},
      {"-", "кое запятая как", "кое-как"},
      {"(", "скобка запятая да", "скобка (да"},
      {")", "да запятая конец", "да) конец"},
      {"\u2014", "он запятая она", "он \u2014 она"},
      {"open_quote", "запятая привет", "«привет"},
      {"open_quote", "(запятая привет", "«привет"},  // the bracket is swallowed
      {"close_quote", "привет запятая мир", "привет» мир"},
      {" ", "а запятая б", "а б"},
      {"\"", "он сказал запятая привет запятая и запятая ещё", "он сказал «привет» и «ещё"},
      {"…", "а запятая б", "а запятая б"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(c.text, rule(ReplacementKind::Punctuation, "запятая", c.replacement)), c.expected)
        << c.replacement << " in " << c.text;
  }
}

struct BreakCase {
  ReplacementKind kind;
  bool add_period;
  std::string text;
  std::string expected;
};

TEST(Autoreplace, LineAndParagraphRules) {
  const auto line = ReplacementKind::Line;
  const auto para = ReplacementKind::Paragraph;
  // With add_period set, a break after a plain word first gets a full stop. A line break keeps an
  // earlier comma and adds nothing to it, while a paragraph break removes the comma or colon and
  // then ends the sentence. An existing "!" or an open bracket gets no full stop, and neither does
  // a break at the very start of the text.
  const std::vector<BreakCase> cases = {
      {line, true, "привет новая строка мир", "привет.\nмир"},
      {line, false, "привет новая строка мир", "привет\nмир"},
      {line, true, "привет, новая строка мир", "привет,\nмир"},
      {para, true, "привет, новая строка мир", "привет.\n\nмир"},
      {para, false, "привет, новая строка мир", "привет\n\nмир"},
      {line, true, "новая строка мир", "\nмир"},
      {para, true, "Конец: новая строка", "Конец.\n\n"},
      {para, false, "Конец: новая строка", "Конец\n\n"},
      {para, true, "Ура!, новая строка дальше", "Ура!\n\nдальше"},
      {para, true, "Так (новая строка дальше", "Так(\n\nдальше"},
      {line, true, "а новая строка б новая строка в", "а.\nб.\nв"},
      // The trigger twice with only separators between: the first wins, the
      // second stays as spoken.
      {line, false, "а новая строка новая строка б", "а\nновая строка б"},
      {para, true, "а новая строка, новая строка б", "а.\n\nновая строка б"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(c.text, rule(c.kind, "новая строка"), c.add_period), c.expected)
        << c.text << " add_period=" << c.add_period;
  }
}

TEST(Autoreplace, RegexpValidation) {
  struct Case {
    std::string pattern, flags, replacement;
    // An empty optional means that the rule is accepted.
    std::optional<RegexpRuleProblem> problem;
  };
  // Flags are checked first, then the pattern, then the replacement: "(" with flag "x" and "$&"
  // reports flags, and with flag "g" it reports the pattern. Look-around, back-references, class
  // intersection and a repeat count of 1001 are refused. "$$&" passes because "$$" is a literal
  // dollar. An empty pattern is accepted whatever the other two fields hold.
  const std::vector<Case> cases = {
      {"a", "giu", "b", std::nullopt},
      {"a", "", "", std::nullopt},
      {"a", "gg", "b", RegexpRuleProblem::flags},
      {"a", "x", "b", RegexpRuleProblem::flags},
      {"(", "x", "$&", RegexpRuleProblem::flags},
      {"(", "g", "b", RegexpRuleProblem::pattern},
      {"(?<=a)b", "", "", RegexpRuleProblem::pattern},
      {"(?!a)b", "", "", RegexpRuleProblem::pattern},
      {"(a)\\1", "", "", RegexpRuleProblem::pattern},
      {"[a-z&&[^aeiou]]", "g", "", RegexpRuleProblem::pattern},
      {"\\d{1001}", "g", "", RegexpRuleProblem::pattern},
      {"(", "g", "$&", RegexpRuleProblem::pattern},
      {"a", "g", "$&", RegexpRuleProblem::replacement},
      {"a", "g", "x$'", RegexpRuleProblem::replacement},
      {"a", "g", "$`", RegexpRuleProblem::replacement},
      {"a", "g", "$<name>", RegexpRuleProblem::replacement},
      {"a", "g", "$$1", std::nullopt},
      {"a", "g", "$<>", std::nullopt},
      {"a", "g", "$$&", std::nullopt},
      {"", "zz", "$&", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_regexp_replacement(c.pattern, c.flags, c.replacement), c.problem)
        << c.pattern << " / " << c.flags << " / " << c.replacement;
  }
}

TEST(Autoreplace, RegexpRules) {
  struct Case {
    std::string pattern, flags, replacement, text, expected;
  };
  // Without "g" only the first match changes. A group that does not exist expands to nothing, so
  // "$2$1$$" on "x" gives "x$". Empty matches count too: "x*" matches at all four positions of
  // "abc", but "a*" on "baaac" gives no extra empty match right after "aaa". The last three rules
  // are invalid and leave the text as it was.
  const std::vector<Case> cases = {
      {"a", "", "b", "a a a", "b a a"},
      {"a", "g", "b", "a a a", "b b b"},
      {"A", "g", "b", "a A", "a b"},
      {"A", "gi", "b", "a A", "b b"},
      {"(\\d+) руб", "g", "$1 ₽", "5 руб и 10 руб", "5 ₽ и 10 ₽"},
      {"(?P<n>\\d+)", "g", "<${n}>", "1 2", "<1> <2>"},
      {"(?<n>\\d+)", "g", "[$n]", "7", "[7]"},
      {"(x)", "g", "$2$1$$", "x", "x$"},
      {"^б", "gm", "Б", "а\nб", "а\nБ"},
      {"^б", "g", "Б", "а\nб", "а\nб"},
      {"а.б", "g", "-", "а\nб", "а\nб"},
      {"а.б", "gs", "-", "а\nб", "-"},
      {"точка", "", "a\\nb", "точка", "a\nb"},
      {"\\s+", "g", "_", "а\u00A0б\u2003в", "а_б_в"},
      {"\\d", "g", "#", "١٢3", "###"},
      {"\\w+", "g", "w", "слово, word", "w, w"},
      {"x*", "g", "-", "abc", "-a-b-c-"},
      {"a*", "g", "-", "baaac", "-b-c-"},
      {"(", "g", "x", "(((", "((("},
      {"a", "gg", "x", "a", "a"},
      {"a", "g", "$&", "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(c.text, rule(ReplacementKind::Regexp, c.pattern, c.replacement, c.flags)), c.expected)
        << c.pattern << " / " << c.flags << " on " << c.text;
  }
}

// The second rule would turn "точка" inside the new address into a full stop. It finds nothing
// because the whole address is already a single marker by then.
TEST(Autoreplace, TextChangedByRegexpIsMaskedBeforeLaterRules) {
  Outcome run = apply("сайт", {rule(ReplacementKind::Regexp, "сайт", "http://точка.ru", "g"),
                               rule(ReplacementKind::Punctuation, "точка", ".")});
  EXPECT_EQ(run.text, "VXPROTECTEDLITERAL0TOKEN");
  EXPECT_EQ(restore_protected_literals(run.text, run.literals), "http://точка.ru");
}

// The address yields exactly one marker and one list entry, so it is not masked again in pieces.
TEST(Autoreplace, PhraseChangesAreMaskedOnceAtTheEnd) {
  Outcome run = apply("моя почта", {rule(ReplacementKind::Phrase, "почта", "me@mail.ru")});
  EXPECT_EQ(run.text, "моя VXPROTECTEDLITERAL0TOKEN");
  ASSERT_EQ(run.literals.size(), 1u);
  EXPECT_EQ(run.literals[0].literal, "me@mail.ru");
}

// Words of ordinary dictation, `count` of them.
std::string dictation_words(std::size_t count) {
  const std::vector<std::string> words = {"сегодня", "мы",  "обсудили", "план",  "работы", "и",   "решили",
                                          "что",     "дом", "будет",    "готов", "к",      "лету"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    // Picks words by a fixed formula, so every run builds the same text: word 0 is "сегодня", word
    // 1 has index 7, "что", and word 5 has index 36 mod 13 = 10, "готов". The i / 5 term shifts
    // the sequence, so it does not simply repeat every 13 words.
    out += words[(i * 7 + i / 5) % words.size()];
  }
  return out;
}

TEST(Autoreplace, RulesThatWouldGrowTheTextPastTheLimitAreNotApplied) {
  // An empty-matching global rule inserts at every position, and its output
  // is masked again after each rule.
  const auto spread = rule(ReplacementKind::Regexp, "\\s*", " /", "g");
  // Each rule triples what the marker of its output stands for.
  const auto triple = rule(ReplacementKind::Regexp, "^(.+)$", "http://$1$1$1", "g");
  struct Case {
    const char* name;
    std::string text;
    std::vector<ReplacementRule> rules;
  };
  // Each tripling turns n bytes into 3n + 7, so twelve unchecked rounds would take "abc" from 3
  // bytes to about 3.45 million.
  const std::vector<Case> cases = {
      {"spread", dictation_words(300), {spread, spread}},
      {"spread, long dictation", dictation_words(2000), {spread, spread, spread}},
      {"tripled literal", "abc", std::vector<ReplacementRule>(12, triple)},
  };
  for (const Case& c : cases) {
    // The limit is computed from the text before any rule runs, so it does not grow along with the
    // output of earlier rules.
    const std::size_t limit = autoreplacement_size_limit(c.text.size());
    Outcome run = apply(c.text, c.rules);
    const std::string restored = restore_protected_literals(run.text, run.literals);
    // Both sizes are checked, because a short marker can stand for a very long literal. The search
    // for marker text in the restored string shows that literals nested in other literals are
    // resolved too.
    EXPECT_LE(run.text.size(), limit) << c.name;
    EXPECT_LE(restored.size(), limit) << c.name;
    EXPECT_EQ(restored.find("VXPROTECTEDLITERAL"), std::string::npos) << c.name;
  }
  // On a long dictation the spreading rule is refused outright, and a rule
  // after it still applies.
  const std::string long_text = dictation_words(2000);
  Outcome run = apply(long_text, {spread, rule(ReplacementKind::Phrase, "дом", "кот")});
  EXPECT_EQ(run.text.find(" /"), std::string::npos);
  EXPECT_EQ(run.text.find("дом"), std::string::npos);
  EXPECT_NE(run.text.find("кот"), std::string::npos);
  EXPECT_TRUE(run.literals.empty());
}

// A pattern that back-tracks at every position before it matches costs
// seconds on a long dictation within the engine's per-search limits; the
// rule runs out of its time and is not applied, and the rules after it are.
TEST(Autoreplace, RegexpRuleThatOutlastsItsTimeIsNotApplied) {
  const std::string text = dictation_words(2000);
  // The dictated words contain no "#", so the first branch must fail at each position after trying
  // many ways to share the characters among its five groups. Only then is the whitespace branch
  // tried. A missing "_" shows that the whole rule was dropped, not just the matches after the
  // time ran out.
  Outcome run = apply(text, {rule(ReplacementKind::Regexp, "(?:.{0,10}){5}#|\\s", "_", "g"),
                             rule(ReplacementKind::Phrase, "дом", "кот")});
  EXPECT_EQ(run.text.find('_'), std::string::npos);
  EXPECT_EQ(run.text.find("дом"), std::string::npos);
  EXPECT_NE(run.text.find("кот"), std::string::npos);
}

TEST(Autoreplace, RefusedRuleLeavesNoLiteralsAndOrdinaryExpansionsStay) {
  // A capital put in by a phrase rule costs a marker per match: thousands of
  // them pass the limit, and the markers made meanwhile are dropped.
  std::string many;
  // Each pass adds 3 bytes, 9,000 in all. A marker takes at least 24 bytes in place of the
  // two-byte letter, so the result would be at least 75,000 bytes.
  for (int i = 0; i < 3000; ++i) many += "а ";
  Outcome refused = apply(many, {rule(ReplacementKind::Phrase, "а", "А")});
  EXPECT_EQ(refused.text, many);
  EXPECT_TRUE(refused.literals.empty());

  // An expansion of a short dictation many times its length stays well
  // within the limit.
  const std::string address(400, 'x');
  // The expansion adds hundreds of bytes to a very short text, which a purely fourfold limit would
  // refuse; the floor lets it through.
  EXPECT_EQ(replaced("мой адрес", rule(ReplacementKind::Phrase, "адрес", address)), "мой " + address);
}

// Small inputs get the floor, larger ones four times their size up to the cap. Text already longer
// than the cap gets its own size as the limit.
TEST(Autoreplace, SizeLimitGrowsFourfoldBetweenFloorAndCap) {
  EXPECT_EQ(autoreplacement_size_limit(0), kAutoreplacementSizeFloor);
  EXPECT_EQ(autoreplacement_size_limit(100'000), 400'000u);
  EXPECT_EQ(autoreplacement_size_limit(1'000'000), kAutoreplacementSizeCap);
  EXPECT_EQ(autoreplacement_size_limit(5'000'000), 5'000'000u);  // a rule need not shrink it
}

// Ids are matched exactly, so "unknown" and the capitalized "Default-period" are skipped and four
// ids give two rules, in the order requested. The second argument becomes the enabled flag of each
// rule.
TEST(Autoreplace, DefaultPunctuationRulesById) {
  auto rules =
      default_punctuation_rule_by_id({"default-comma", "unknown", "Default-period", "default-paragraph-alt"}, false);
  // Stops the test on a wrong count, since the checks below index into the list.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (ReplacementRule{"default-comma", false, ReplacementKind::Punctuation, "запятая", ",", "giu"}));
  EXPECT_EQ(rules[1], (ReplacementRule{"default-paragraph-alt", false, ReplacementKind::Paragraph, "новый параграф",
                                       "\n\n", "giu"}));
  EXPECT_EQ(default_punctuation_rule_by_id({"default-space"}, true)[0].replacement, " ");
  EXPECT_EQ(default_punctuation_rule_by_id({"default-dash"}, true)[0].replacement, "\u2014");
}

}  // namespace
}  // namespace voxmerin
