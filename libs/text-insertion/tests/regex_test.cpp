/*
 * Pins down the regular expression wrapper: Unicode classes and word boundaries, anchors, refused
 * patterns, limits on search work, and replacement templates. Regex::compile gives a false result
 * for a refused pattern, and a compiled expression then serves is_match, find_at, find_all and
 * replace. Matches are TextRange values in bytes of UTF-8 with an exclusive end, so one Cyrillic
 * letter spans two.
 */
#include "voxmerin/text_insertion/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voxmerin::text {
namespace {

TEST(Regex, ShorthandClassesAreUnicode) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  // U+200B is not white space in Unicode, so \s leaves it out, while U+3000 and U+0085 count as
  // space. In "[^\S\n]" the double negation means white space except a line feed, which is why "
  // \t" matches and " \n" does not.
  const std::vector<Case> cases = {
      {"^\\s$", "\u3000", true},       {"^\\s$", "\u0085", true},     {"^\\s$", "\u200B", false},
      {"^\\S$", "\u00A0", false},      {"^\\S$", "ж", true},          {"^\\d$", "٣", true},
      {"^\\D$", "٣", false},           {"^\\w+$", "Ёжик_9", true},    {"^\\W$", "—", true},
      {"^[\\s,]+$", " ,\u2028", true}, {"^[^\\S\\n]+$", " \t", true}, {"^[^\\S\\n]+$", " \n", false},
      {"^[\\W]$", "ж", false},         {"^\\p{P}$", "«", true},       {"(?i)^привет$", "ПРИВЕТ", true},
      {"^\\Q\\d\\E$", "\\d", true},    {"^\\\\d$", "\\d", true},      {"^[]a]+$", "]a", true},
      {"^[[:alpha:]]+$", "abc", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->is_match(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, WordBoundariesAndCaseAreUnicode) {
  struct Case {
    std::string pattern, text;
    std::optional<TextRange> match;
  };
  // Offsets count bytes: "мой " takes 7, so "кот" spans 7 to 13. In "котёнок" the "ко" takes 4
  // bytes, which puts "тё" at 4 to 8.
  const std::vector<Case> cases = {
      {"\\bкот\\b", "мой кот спит", TextRange{7, 13}},
      {"\\bкот\\b", "котёнок", std::nullopt},
      {"\\bкот", "скот", std::nullopt},
      {"\\Bтё\\B", "котёнок", TextRange{4, 8}},
      {"\\Bко", "кот", std::nullopt},
      {"\\B", "я", std::nullopt},
      // A combining stress mark belongs to the word, for \w and \b alike.
      {"\\w+", "замо\u0301к!", TextRange{0, 12}},
      {"\\bзамо\\b", "замо\u0301к", std::nullopt},
      {"(?i)ПРИВЕТ", "ну привет", TextRange{5, 17}},
      {"(?i)ёж", "ЁЖ", TextRange{0, 4}},
      {"^[[:alpha:]]+$", "жук", TextRange{0, 6}},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->find_at(c.text, 0), c.match) << c.pattern << " on " << c.text;
  }
  auto flagged = Regex::compile("привет", RegexFlags{.case_insensitive = true});
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->is_match("ПРИВЕТ"));
  // The text before the start position still decides a boundary.
  auto boundary = Regex::compile("\\bот");
  ASSERT_TRUE(boundary);
  // "от" does begin at byte 2, but the "к" before it is a word character, so no boundary lies
  // there.
  EXPECT_FALSE(boundary->find_at("кот", 2));
}

TEST(Regex, AnchorsKeepTheirMeaning) {
  // "$" does not match before a final line break, and in multi-line mode "^"
  // matches after one.
  EXPECT_FALSE(Regex::compile("a$")->is_match("a\n"));
  // The line break is byte 1, so the second line starts at 2, the end of the text, and gives an
  // empty match there.
  EXPECT_EQ(Regex::compile("(?m)^")->find_all("a\n"), (std::vector<TextRange>{{0, 0}, {2, 2}}));
  EXPECT_EQ(Regex::compile("^b", RegexFlags{.multi_line = true})->find_all("a\nb\nb"),
            (std::vector<TextRange>{{2, 3}, {4, 5}}));
  EXPECT_FALSE(Regex::compile("a.b")->is_match("a\nb"));
  EXPECT_TRUE(Regex::compile("(?s)a.b")->is_match("a\nb"));
}

TEST(Regex, MalformedTextStillMatchesAroundBadBytes) {
  auto re = Regex::compile("\\w+");
  ASSERT_TRUE(re);
  // The bad byte 0xFF takes offset 0 and the three letters take bytes 1 to 7; 0xC0 ends the word
  // instead of failing the search.
  EXPECT_EQ(re->find_all("\xFFкот\xC0"), (std::vector<TextRange>{{1, 7}}));
}

TEST(Regex, RefusesLookAroundAndBackReferences) {
  for (std::string p : {"(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b", "(a)\\1", "(?P=n)", "a{1001}"}) {
    EXPECT_FALSE(Regex::compile(p)) << p;
  }
  EXPECT_TRUE(Regex::compile("(?<name>a)"));
  EXPECT_TRUE(Regex::compile("(?P<name>a)"));
}

TEST(Regex, RefusesOtherLookAroundBackReferencesAndControl) {
  const std::vector<std::string> refused = {
      // look-around
      "(?*a)",
      "(?<*a)b",
      "(*pla:a)",
      "(*positive_lookahead:a)",
      "(*nlb:a)b",
      "x(?i:(?=a))",
      "[[:<:]]a",
      "a[[:>:]]",
      // back-references and conditions on a group
      "(a)\\g1",
      "(a)\\g{-1}",
      "(?<n>a)\\k<n>",
      "(?<n>a)\\k{n}",
      "(?P<n>a)(?P=n)",
      "(a)(?(1)b|c)",
      "(?(R)a|b)",
      // match start reset, single code unit
      "a\\Kb",
      "\\C",
      // recursion and subroutine calls
      "(?R)",
      "(a)(?1)",
      "(a)(?-1)",
      "(?+1)(a)",
      "(?<n>a)(?&n)",
      "(?P<n>a)(?P>n)",
      "(a)\\g<1>",
      // callouts and verbs
      "(?C)a",
      "(?C1)a",
      "a(*SKIP)b",
      "a(*COMMIT)",
      "(*FAIL)",
      "(*MARK:x)a",
      "(*LIMIT_MATCH=9)a",
      // extended mode, where a comment could hide any of the above
      "(?x)a # (?=",
      "(?^x)a",
      // counted repetition above 1000
      "a{2,1001}",
      "a{99999999999999999999}",
      "\\d{1001}",
      // classes inside classes and set operations, which would be read as literal characters
      "[a-z&&[^aeiou]]",
      "[\\w&&\\p{Cyrillic}]",
      "[\\w--\\d]",
      "[a-c~~b-d]",
      "[[a]b]",
      "[[]",
  };
  for (const auto& p : refused) EXPECT_FALSE(Regex::compile(p)) << p;
  // These look like refused constructs but are not: inside a class, a \Q...\E run, a comment or
  // after a backslash, "(?=" is plain text, and "\x{1001}" names a code point rather than a count.
  const std::vector<std::string> accepted = {
      "(?'name'a)", "[(?=]", "\\(?=a\\)", "\\Q(?=a)\\E", "(?#(?=)a", "[]\\1]",       "\\x{1001}",
      "a{1000}",    "a{2,}", "(?i-s:a)",  "(?|(a)|(b))", "(?>a+)b",  "a*+",          "[[:^space:]\\\\]",
      "[a&b]",      "[a-]",  "[-a]",      "[!-~]",       "[\\[\\]]", "[[:alpha:]-]", "\\[[a]",
  };
  for (const auto& p : accepted) EXPECT_TRUE(Regex::compile(p)) << p;
}

TEST(Regex, NestedQuantifiersStayLinear) {
  // A pattern that makes back-tracking engines take exponential time.
  auto re = Regex::compile("^(a+)+$");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->is_match(std::string(5000, 'a') + "!"));
  EXPECT_EQ(re->replace(std::string(3000, 'a'), "x", true), "x");
}

TEST(Regex, BacktrackingIsBounded) {
  // Exponential for a back-tracking engine; the search stops at its limit and
  // reports no match.
  auto re = Regex::compile("(a+)+$");
  ASSERT_TRUE(re);
  const std::string text = std::string(30000, 'a') + "b";
  EXPECT_FALSE(re->find_at(text, 0));
  EXPECT_TRUE(re->find_all(text).empty());
  // A search stopped at the limit counts as no match, so replace hands the text back unchanged.
  EXPECT_EQ(re->replace(text, "x", true), text);
}

TEST(Regex, FindAllSkipsEmptyMatchAtPreviousEnd) {
  auto re = Regex::compile("ж*");
  ASSERT_TRUE(re);
  // The empty match at 0 comes first, then "ж" at 2 to 4. Another empty match at 4 would touch the
  // end of that one and is dropped, so replace writes two dashes, not three.
  EXPECT_EQ(re->find_all("аж"), (std::vector<TextRange>{{0, 0}, {2, 4}}));
  EXPECT_EQ(re->replace("аж", "-", true), "-а-");
}

TEST(Regex, ReplacementTemplates) {
  auto re = Regex::compile("(?P<word>\\w+) (\\d+)");
  ASSERT_TRUE(re);
  struct Case {
    std::string tpl, expected;
  };
  // A bare name runs as far as it can: "$1a" asks for a group "1a", finds none and gives nothing,
  // while "${1}a" ends the name early. "$$" gives one dollar sign, and an unclosed "${x" stays as
  // text.
  const std::vector<Case> cases = {
      {"$2 $1", "5 кот"}, {"${word}!", "кот!"},      {"$word", "кот"},  {"$1a", ""},
      {"${1}a", "котa"},  {"$9|$nope|${x", "||${x"}, {"$$1 $", "$1 $"}, {"$<>", "$<>"},
  };
  for (const auto& c : cases) EXPECT_EQ(re->replace("кот 5", c.tpl, false), c.expected) << c.tpl;
}

TEST(Regex, EscapedLiteralMatchesItself) {
  const std::string literal = "c++ (x) [y] {z} ^$.*?|\\ #&-~ ёж";
  auto re = Regex::compile("^" + escape_literal(literal) + "$");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->is_match(literal));
  EXPECT_FALSE(re->is_match("cc"));
}

}  // namespace
}  // namespace voxmerin::text
