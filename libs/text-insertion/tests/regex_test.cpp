#include "voxmerin/text_insertion/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin::text {
namespace {

TEST(Regex, ShorthandClassesAreUnicode) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u0085", true},
      {"^\\s$", "\u200B", false},
      {"^\\S$", "\u00A0", false},
      {"^\\S$", "ж", true},
      {"^\\d$", "٣", true},
      {"^\\D$", "٣", false},
      {"^\\w+$", "Ёжик_9", true},
      {"^\\W$", "—", true},
      {"^[\\s,]+$", " ,\u2028", true},
      {"^[^\\S\\n]+$", " \t", true},
      {"^[^\\S\\n]+$", " \n", false},
      {"^[\\W]$", "ж", false},
      {"^\\p{P}$", "«", true},
      {"(?i)^привет$", "ПРИВЕТ", true},
      {"^\\Q\\d\\E$", "\\d", true},
      {"^\\\\d$", "\\d", true},
      {"^[]a]+$", "]a", true},
      {"^[[:alpha:]]+$", "abc", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->is_match(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, RefusesLookAroundAndBackReferences) {
  for (std::string p : {"(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b", "(a)\\1", "(?P=n)", "a{1001}"}) {
    EXPECT_FALSE(Regex::compile(p)) << p;
  }
  EXPECT_TRUE(Regex::compile("(?<name>a)"));
  EXPECT_TRUE(Regex::compile("(?P<name>a)"));
}

TEST(Regex, NestedQuantifiersStayLinear) {
  // A pattern that makes back-tracking engines take exponential time.
  auto re = Regex::compile("^(a+)+$");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->is_match(std::string(5000, 'a') + "!"));
  EXPECT_EQ(re->replace(std::string(3000, 'a'), "x", true), "x");
}

TEST(Regex, FindAllSkipsEmptyMatchAtPreviousEnd) {
  auto re = Regex::compile("ж*");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->find_all("аж"), (std::vector<ByteRange>{{0, 0}, {2, 4}}));
  EXPECT_EQ(re->replace("аж", "-", true), "-а-");
}

TEST(Regex, ReplacementTemplates) {
  auto re = Regex::compile("(?P<word>\\w+) (\\d+)");
  ASSERT_TRUE(re);
  struct Case {
    std::string tpl, expected;
  };
  const std::vector<Case> cases = {
      {"$2 $1", "5 кот"},
      {"${word}!", "кот!"},
      {"$word", "кот"},
      {"$1a", ""},
      {"${1}a", "котa"},
      {"$9|$nope|${x", "||${x"},
      {"$$1 $", "$1 $"},
      {"$<>", "$<>"},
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
