#include <gtest/gtest.h>

#include "voxmerin/text_context/text_context_answer.hpp"
#include "text_context_printers.hpp"

namespace voxmerin::text_context {
namespace {

const TextContextIssue kInvalid{TextContextIssueKind::InvalidProtocol, "text_context_helper_invalid_protocol"};
const TextContextIssue kUnavailable{TextContextIssueKind::Unavailable, "text_context_unavailable"};
const TextContextIssue kFallback{TextContextIssueKind::Unavailable, "text_context_win32_fallback"};

TEST(TextContextAnswer, ParsesEveryForm) {
  struct Case {
    std::string output;
    std::optional<TextContext> context;
    std::optional<TextContextIssue> issue;
  };
  const std::string tag = "voxmerin-text-context-v1";
  const std::vector<Case> cases = {
      {tag + "\tavailable\t616263\t646566\n", TextContext{"abc", "def"}, std::nullopt},
      {tag + "\tavailable\t\t\n", TextContext{"", ""}, std::nullopt},
      {tag + "\tavailable\t616263\t646566\r\n", TextContext{"abc", "def"}, std::nullopt},
      {tag + "\tavailable\td0b2d0b5d182\t20d0bcd0b8\n", TextContext{"вет", " ми"}, std::nullopt},
      {tag + "\tfallback\t61\t\n", TextContext{"a", ""}, kFallback},
      {tag + "\tunavailable\n", std::nullopt, kUnavailable},
      {tag + "\tunavailable\r\n", std::nullopt, kUnavailable},
      // malformed
      {tag + "\tavailable\t616263\t646566", std::nullopt, kInvalid},    // no LF
      {tag + "\tavailable\t616263\t646566\r", std::nullopt, kInvalid},  // CR only
      {tag + "\tavailable\t6162\t646566\n\n", std::nullopt, kInvalid},  // a second line
      {tag + "\tavailable\t4A\t\n", std::nullopt, kInvalid},            // upper-case digit
      {tag + "\tavailable\t616\t\n", std::nullopt, kInvalid},           // odd digits
      {tag + "\tavailable\t6g\t\n", std::nullopt, kInvalid},            // not a digit
      {tag + "\tavailable\tff\t\n", std::nullopt, kInvalid},            // bytes not UTF-8
      {tag + "\tavailable\t61\n", std::nullopt, kInvalid},              // three fields
      {tag + "\tavailable\t61\t62\t63\n", std::nullopt, kInvalid},      // five fields
      {tag + "\tunavailable\t\n", std::nullopt, kInvalid},              // more fields
      {tag + "\tAvailable\t61\t62\n", std::nullopt, kInvalid},
      {tag + "\n", std::nullopt, kInvalid},
      {"voxmerin-text-context-v2\tunavailable\n", std::nullopt, kInvalid},
      {"\xff\tunavailable\n", std::nullopt, kInvalid},
      {"", std::nullopt, kInvalid},
      {tag + "\tavailable\t" + std::string(220, '6') + "\t\n", std::nullopt, kInvalid},  // 257 bytes
  };
  for (const auto& c : cases) {
    const TextContextRead read = parse_text_context_answer(c.output);
    EXPECT_EQ(read.context, c.context) << c.output;
    EXPECT_EQ(read.issue, c.issue) << c.output;
  }
  // Exactly 256 bytes is still an answer.
  const std::string longest = tag + "\tavailable\t" + std::string(218, '6') + "\t\r\n";
  ASSERT_EQ(longest.size(), 256u);
  EXPECT_FALSE(parse_text_context_answer(longest).issue);
}

TEST(TextContextAnswer, WritesWhatItReads) {
  EXPECT_EQ(format_text_context_answer(TextContextAnswerKind::unavailable, {"x", "y"}),
            "voxmerin-text-context-v1\tunavailable\n");
  EXPECT_EQ(format_text_context_answer(TextContextAnswerKind::available, {"abc", ""}),
            "voxmerin-text-context-v1\tavailable\t616263\t\n");
  for (const TextContext& context :
       {TextContext{"", ""}, TextContext{"\n.\t", "\xF0\x9F\x98\x80» "}, TextContext{"вет", " ми"}}) {
    const TextContextRead read =
        parse_text_context_answer(format_text_context_answer(TextContextAnswerKind::available, context));
    EXPECT_EQ(read.context, context);
    EXPECT_FALSE(read.issue);
    EXPECT_EQ(parse_text_context_answer(format_text_context_answer(TextContextAnswerKind::fallback, context)).issue,
              kFallback);
  }
}

}  // namespace
}  // namespace voxmerin::text_context
