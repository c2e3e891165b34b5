// The AI endpoint's answer: only the message contents are read.

#include "voxmerin/records/ai_completion.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// Null content and absent content both read as no content, while an empty choice has no message at
// all. The fourth choice gives both the choice and its message as arrays, by position. Members the
// record does not know, such as usage, are skipped.
TEST(AiCompletionResponse, ContentsOfTheChoices) {
  const auto answer = text_read<AiCompletionResponse>(
      R"({"id":"x","object":"chat.completion","choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":"Готово."},"finish_reason":"stop"},)"
      R"({"message":{"content":null}},{"message":{}},[[ "in array" ]],{}],"usage":{"total_tokens":9}})");
  ASSERT_EQ(answer.choices.size(), 5u);
  EXPECT_EQ(answer.choices[0].message->content, "Готово.");
  EXPECT_FALSE(answer.choices[1].message->content);
  EXPECT_FALSE(answer.choices[2].message->content);
  EXPECT_EQ(answer.choices[3].message->content, "in array");
  EXPECT_FALSE(answer.choices[4].message);
}

// One bad choice fails the whole answer. Content may be null or absent, but a number is refused,
// and so is a repeated content key. The message record takes one positional element, so the second
// one in ["a","b"] counts as trailing.
TEST(AiCompletionResponse, ShapesThatFail) {
  struct Case {
    const char* json;
    Failure failure;
  };
  const Case cases[] = {
      {"{}", {D, "missing field `choices`"}},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", {D, "duplicate field `content`"}},
      {R"({"choices":[{"message":{"content":1}}]})", {D, "invalid type: integer `1`, expected a string"}},
      {R"({"choices":[{"message":["a","b"]}]})", {S, "trailing characters"}},
      {R"({"choices":{}})", {D, "invalid type: map, expected a sequence"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<AiCompletionResponse>(c.json), c.failure) << c.json;
}

}  // namespace
}  // namespace voxmerin
