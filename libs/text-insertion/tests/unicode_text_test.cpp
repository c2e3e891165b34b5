/*
 * Tests the Unicode helpers: full case mapping, UTF-8 walking that turns ill-formed bytes into
 * U+FFFD, and character classes.
 */
#include "../src/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace voxmerin::text {
namespace {

TEST(UnicodeText, CaseMappingsAreFull) {
  EXPECT_EQ(to_upper("straße ǆ"), "STRASSE Ǆ");
  // A sigma at a word's end takes the final form, but one standing alone does not.
  EXPECT_EQ(to_lower("ΟΔΟΣ Σ"), "οδος σ");
  EXPECT_EQ(upper_char(U'ŉ'), "ʼN");
  EXPECT_EQ(lower_char(U'İ'), "i̇");
}

TEST(UnicodeText, WalksMalformedInputWithoutLosingBytes) {
  // One ill-formed subpart is one character, as repairing counts it:
  // "a", U+FFFD, "(", U+FFFD.
  const std::string bad = "a\xC3(\xE2\x82";
  EXPECT_EQ(char_count(bad), 4u);
  // Position 4 is the end: "ж" takes two bytes, "a" one, and the stray 0x80 is the character
  // before it.
  EXPECT_EQ(decode_utf8_before("жa\x80", 4).cp, U'\uFFFD');
  EXPECT_EQ(to_upper(bad), "A\uFFFD(\uFFFD");
}

TEST(UnicodeText, Classes) {
  EXPECT_TRUE(is_unicode_white_space(U'\u2028'));
  EXPECT_FALSE(is_horizontal_space(U'\r'));
  EXPECT_TRUE(is_punctuation(U'—'));
  EXPECT_FALSE(is_punctuation(U'+'));
  EXPECT_TRUE(is_numeric(U'²'));
  EXPECT_TRUE(is_alphabetic(U'ª'));
  EXPECT_EQ(collapse_separator_runs(" a ,, b\n"), "a b");
}

}  // namespace
}  // namespace voxmerin::text
