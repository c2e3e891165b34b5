/*
 * Checks validation, repair, conversion to and from UTF-16, single-character decoding and
 * white-space trimming on well-formed and ill-formed bytes. A table runs each input through
 * validation, repair, conversion and length, so these must agree with one another. Separate tests
 * cover unpaired surrogates, where strict UTF-8 and the surrogate-keeping form differ, and
 * stepping through text in both directions.
 */
#include "voxmerin/common/utf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace voxmerin {
namespace {

// The label also becomes the name of the generated test, so it must be unique and hold only
// letters, digits and underscores.
struct Utf8Case {
  const char* label;
  std::string input;
  bool valid;
  std::string repaired;
  std::u16string utf16;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw
// bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.label; }

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, ValidatesRepairsAndConverts) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  EXPECT_EQ(repair_utf8(c.input), c.repaired);
  EXPECT_TRUE(is_valid_utf8(repair_utf8(c.input)));
  EXPECT_EQ(utf8_to_utf16(c.input), c.utf16);
  // The length is taken from the unrepaired input, so it must count each replacement just as the
  // conversion does.
  EXPECT_EQ(utf16_length(c.input), c.utf16.size());
}

// E2 82 is a proper start of a three-byte character, so truncated_three gives one replacement for
// both bytes. In above_max, 90 cannot follow F4, so F4 and the three bytes after it are replaced
// one by one, giving four. Literals are split where a following A or b would be read as part of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(Utf8Case{"empty", "", true, "", u""}, Utf8Case{"ascii", "ab", true, "ab", u"ab"},
                      Utf8Case{"two_byte", "\xD0\xBF", true, "\xD0\xBF", u"\u043F"},
                      Utf8Case{"three_byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC", u"\u20AC"},
                      Utf8Case{"four_byte_pair", "a\xF0\x9F\x98\x80", true, "a\xF0\x9F\x98\x80", u"a\U0001F600"},
                      Utf8Case{"max_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                      // One U+FFFD per maximal ill-formed subpart.
                      Utf8Case{"truncated_three",
                               "\xE2\x82"
                               "A",
                               false, R + "A", u"\uFFFDA"},
                      Utf8Case{"truncated_four_at_end", "\xF0\x9F\x98", false, R, u"\uFFFD"},
                      Utf8Case{"lone_continuations", "\x80\xBF", false, R + R, u"\uFFFD\uFFFD"},
                      Utf8Case{"invalid_leads", "\xFF\xFE\xC0\xC1", false, R + R + R + R, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", false, R + R + R, u"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", false, R + R + R + R, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"lead_then_ascii",
                               "\xC3"
                               "b",
                               false, R + "b", u"\uFFFDb"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Utf, UnpairedSurrogateKeepsItsUnitButIsNotValidUtf8) {
  const std::string high = "\xED\xA0\x80";  // U+D800 in its own three bytes
  EXPECT_FALSE(is_valid_utf8(high));
  // A0 may not follow ED in UTF-8, so repair replaces each of the three bytes, while the
  // conversion below keeps them as the single unit D800.
  EXPECT_EQ(repair_utf8(high), R + R + R);
  EXPECT_EQ(utf8_to_utf16("a" + high + "b"), std::u16string(u"a\xD800"
                                                            u"b"));
  EXPECT_EQ(utf16_length(high), 1u);
}

TEST(Utf, Utf16ToUtf8ReplacesUnpairedSurrogatesAndWtf8KeepsThem) {
  const std::u16string pair = u"x\U0001F600";
  EXPECT_EQ(utf16_to_utf8(pair), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_wtf8(pair), "x\xF0\x9F\x98\x80");

  // A low surrogate with no high one before it, and a high one at the very end: both ways of being
  // unpaired.
  const std::u16string lone = {u'a', char16_t(0xDC00), u'b', char16_t(0xD83D)};
  EXPECT_EQ(utf16_to_utf8(lone), "a" + R + "b" + R);
  const std::string wtf8 = utf16_to_wtf8(lone);
  EXPECT_EQ(wtf8,
            "a\xED\xB0\x80"
            "b\xED\xA0\xBD");
  EXPECT_EQ(utf8_to_utf16(wtf8), lone);
}

// A walk forward and a walk backward see the same characters, with every
// ill-formed subpart as one U+FFFD, so both end on any input.
TEST(Utf, DecodingWalksBothWays) {
  struct Case {
    std::string text;
    std::vector<std::pair<char32_t, std::size_t>> forward;
  };
  const std::vector<Case> cases = {
      {"a\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80", {{U'a', 1}, {U'\u0436', 2}, {U'\u20AC', 3}, {U'\U0001F600', 4}}},
      {"\xE2\x82"
       "A",
       {{0xFFFD, 2}, {U'A', 1}}},
      {"\xFF\xFE", {{0xFFFD, 1}, {0xFFFD, 1}}},
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // a surrogate is ill-formed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<char32_t, std::size_t>> seen;
    // The step is the decoded length, so the walk ends only if that is at least 1 for ill-formed
    // bytes too.
    for (std::size_t i = 0; i < c.text.size();) {
      const DecodedChar d = decode_utf8_at(c.text, i);
      seen.emplace_back(d.cp, d.len);
      i += d.len;
    }
    EXPECT_EQ(seen, c.forward);
    // Only rows that start with a well-formed character are walked backward; here that is the
    // first row.
    if (c.forward.front().first != 0xFFFD) {
      // An exclusive end offset. The first row has 10 bytes, so it goes 10, 6, 3, 1, 0.
      std::size_t end = c.text.size();
      for (auto it = c.forward.rbegin(); it != c.forward.rend(); ++it) {
        const DecodedChar d = decode_utf8_before(c.text, end);
        EXPECT_EQ(std::make_pair(d.cp, d.len), *it);
        end -= d.len;
      }
    }
  }
  // A continuation byte with no lead before it ends no character.
  EXPECT_EQ(decode_utf8_before("\x82\xAC", 2).len, 1u);

  // One character back to UTF-8; what is no character becomes U+FFFD.
  EXPECT_EQ(utf8_of(U'\U0001F600'), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_of(0xD800), R);
  // One past U+10FFFF, the highest code point.
  EXPECT_EQ(utf8_of(0x110000), R);
}

TEST(Utf, TrimsOnlyWhiteSpace) {
  const std::string all_white =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_white_space(all_white), "");
  EXPECT_EQ(trim_unicode_white_space(all_white + "a b" + all_white), "a b");
  EXPECT_EQ(trim_unicode_white_space_end(" a\xE3\x80\x80"), " a");
  // Zero-width space and the byte-order mark are not white space; ill-formed bytes stop the trim.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // The ill-formed byte comes back as it was; trimming does not repair.
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_white_space(""), "");
}

}  // namespace
}  // namespace voxmerin
