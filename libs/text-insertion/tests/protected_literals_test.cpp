/*
 * Checks how text that must survive formatting, such as URLs, mail addresses and paths, is
 * recognised, swapped for numbered markers and put back. A caller keeps one ProtectedLiteralList:
 * masking appends an entry for each literal it replaces, and restoring looks markers up in that
 * same list, so the list has to be kept until the text is restored. The marker number is the
 * entry's position in the list, which lets several masking passes share it.
 */
#include "voxmerin/text_insertion/protected_literals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin {
namespace {

TEST(ProtectedLiterals, IsProtectedLiteral) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The table sets limits on both sides: "1234" is protected and "123" is not, "Thanks" with six
  // ASCII letters is and "Hello" with five is not. Spaces around a literal are ignored, but "a b"
  // with one inside fails.
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {"https://example.com/a?b=1", true},
      {"  www.example.com  ", true},
      {"user.name+tag@mail.example.ru", true},
      {"почта@пример.рф", false},
      {"C:\\Users\\me\\file.txt", true},
      {"\\\\server\\share", true},
      {"./build/bin", true},
      {"/usr/local/bin", true},
      {"@handle_01", true},
      {"192.168.0.1:8080/api", true},
      {"localhost:3000", true},
      {"example.com", true},
      {"a b", false},
      {"eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM", true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"0123456789abcdef", true},
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ", true},
      {"abcdefghijklmnopqrstuvwx", true},  // ASCII word of six or more
      {"sk_live_12345", true},
      {"1234", true},
      {"123", false},
      {"12345678901", true},
      {"Thanks", true},
      {"Hello", false},
      {"Привет", false},
      {"Hello!", false},
      {"Привет123abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_literal(c.text), c.expected) << c.text;
}

TEST(ProtectedLiterals, RangesStripTrailingPunctuationAndListByExpression) {
  const std::string text = "см. https://a.ru/x). и (www.b.com), user@c.org.";
  const auto ranges = find_protected_literal_ranges(text);
  std::vector<std::string> found;
  for (const auto& r : ranges) found.push_back(text.substr(r.start, r.end - r.start));
  // Expression 1, then 2, then 3, ... ; the domain expression finds the
  // host names again.
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(found[0], "https://a.ru/x");
  EXPECT_EQ(found[1], "www.b.com");
  EXPECT_EQ(found[2], "user@c.org");
}

struct MaskCase {
  std::string text;
  std::string masked;
  std::vector<std::string> literals;
};

// A long token counts as a literal only when it has its line to itself: "Abcdefghijklmnopqrstuvw1"
// is masked before a line break but stays between "код" and "тут". Punctuation after a literal
// stays outside the marker.
TEST(ProtectedLiterals, Masking) {
  const std::vector<MaskCase> cases = {
      {"пишите на user@mail.ru сегодня", "пишите на VXPROTECTEDLITERAL0TOKEN сегодня", {"user@mail.ru"}},
      {"почта иван@почта.рф", "почта иван@почта.рф", {}},
      {"Сайт https://example.com.", "Сайт VXPROTECTEDLITERAL0TOKEN.", {"https://example.com"}},
      {"см. (https://example.com/a)", "см. (VXPROTECTEDLITERAL0TOKEN)", {"https://example.com/a"}},
      {"https://example.com/path", "VXPROTECTEDLITERAL0TOKEN", {"https://example.com/path"}},
      {"Abcdefghijklmnopqrstuvw1\nтекст", "VXPROTECTEDLITERAL0TOKEN\nтекст", {"Abcdefghijklmnopqrstuvw1"}},
      {"код Abcdefghijklmnopqrstuvw1 тут", "код Abcdefghijklmnopqrstuvw1 тут", {}},
      {"Thanks", "VXPROTECTEDLITERAL0TOKEN", {"Thanks"}},
      {"Thanks.\r\nHello", "VXPROTECTEDLITERAL0TOKEN.\r\nHello", {"Thanks"}},
      {"Hello", "Hello", {}},
      {"Привет", "Привет", {}},
      {"1234", "VXPROTECTEDLITERAL0TOKEN", {"1234"}},
      {"123", "123", {}},
      {"12345678901", "VXPROTECTEDLITERAL0TOKEN", {"12345678901"}},
      {"a.com и b.org", "VXPROTECTEDLITERAL0TOKEN и VXPROTECTEDLITERAL1TOKEN", {"a.com", "b.org"}},
  };
  for (const auto& c : cases) {
    ProtectedLiteralList list;
    EXPECT_EQ(mask_protected_literals(c.text, list), c.masked) << c.text;
    std::vector<std::string> literals;
    for (const auto& e : list) literals.push_back(e.literal);
    EXPECT_EQ(literals, c.literals) << c.text;
    EXPECT_EQ(restore_protected_literals(c.masked, list), c.text);
  }
}

TEST(ProtectedLiterals, RepeatedMaskingNumbersAcrossPassesAndRestoresFully) {
  ProtectedLiteralList list;
  std::string once = mask_protected_literals("a.com b.org", list);
  EXPECT_EQ(once, "VXPROTECTEDLITERAL0TOKEN VXPROTECTEDLITERAL1TOKEN");
  std::string url = mask_protected_literals("https://example.com", list);
  EXPECT_EQ(url, "VXPROTECTEDLITERAL2TOKEN");
  // The marker alone on its line is a literal itself: masked again.
  std::string twice = mask_protected_literals(url, list);
  EXPECT_EQ(twice, "VXPROTECTEDLITERAL3TOKEN");
  EXPECT_EQ(list.back().literal, "VXPROTECTEDLITERAL2TOKEN");
  // Marker 3 stands for marker 2, which stands for the URL, so restoring has to unwrap the later
  // entry before the earlier one.
  EXPECT_EQ(restore_protected_literals(twice, list), "https://example.com");
  // Later passes leave entries 0 and 1 alone, so text masked earlier can still be restored.
  EXPECT_EQ(restore_protected_literals(once, list), "a.com b.org");
}

TEST(ProtectedLiterals, MarkersAndRestore) {
  ProtectedLiteralList list;
  for (int i = 0; i < 10; ++i) make_protected_literal_marker(list, "x" + std::to_string(i));
  EXPECT_EQ(make_protected_literal_marker(list, "eleventh"), "VXPROTECTEDLITERAL10TOKEN");
  // TOKEN closes the number, so marker 1 is not found inside marker 10 and each gives its own text
  // back.
  EXPECT_EQ(restore_protected_literals("VXPROTECTEDLITERAL10TOKEN VXPROTECTEDLITERAL1TOKEN", list), "eleventh x1");
  // Without an entry for its number a marker stays as it is.
  EXPECT_EQ(restore_protected_literals("VXPROTECTEDLITERAL0TOKEN", {}), "VXPROTECTEDLITERAL0TOKEN");
}

}  // namespace
}  // namespace voxmerin
