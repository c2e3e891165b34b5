#pragma once

// The answer of the user's AI chat-completions endpoint, as far as the
// program reads it: {"choices":[{"message":{"content":"..."}}]}. Read from
// the response body with json::read_text<AiCompletionResponse>; every other
// key is skipped.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/json/json.hpp"

namespace voxmerin {

struct AiCompletionMessage {
  std::optional<std::string> content;  // absent or null: none
  bool operator==(const AiCompletionMessage&) const = default;
};

struct AiCompletionChoice {
  std::optional<AiCompletionMessage> message;  // absent or null: none
  bool operator==(const AiCompletionChoice&) const = default;
};

struct AiCompletionResponse {
  std::vector<AiCompletionChoice> choices;
  bool operator==(const AiCompletionResponse&) const = default;
};

template <>
struct json::Record<AiCompletionMessage> {
  static constexpr std::string_view name = "AiCompletionMessage";
  static constexpr auto fields = std::tuple{json::defaulted("content", &AiCompletionMessage::content)};
};

template <>
struct json::Record<AiCompletionChoice> {
  static constexpr std::string_view name = "AiCompletionChoice";
  static constexpr auto fields = std::tuple{json::defaulted("message", &AiCompletionChoice::message)};
};

template <>
struct json::Record<AiCompletionResponse> {
  static constexpr std::string_view name = "AiCompletionResponse";
  static constexpr auto fields = std::tuple{json::required("choices", &AiCompletionResponse::choices)};
};

}  // namespace voxmerin
