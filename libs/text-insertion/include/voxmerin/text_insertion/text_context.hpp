#pragma once

// The text around the caret of the target control, as the caret-context
// provider reads it, and what a read reports besides.

#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxmerin {

struct TextContext {
  std::string before;  // at most the last 3 characters before the caret
  std::string after;   // at most the first 3 characters after it
  bool operator==(const TextContext&) const = default;
};

enum class TextContextIssueKind { Unavailable, Timeout, Launch, Crash, InvalidProtocol };

// The name a kind prints as ("Unavailable", "Timeout", "Launch", "Crash",
// "InvalidProtocol").
constexpr std::string_view text_context_issue_kind_name(TextContextIssueKind kind) {
  switch (kind) {
    case TextContextIssueKind::Unavailable:
      return "Unavailable";
    case TextContextIssueKind::Timeout:
      return "Timeout";
    case TextContextIssueKind::Launch:
      return "Launch";
    case TextContextIssueKind::Crash:
      return "Crash";
    case TextContextIssueKind::InvalidProtocol:
      return "InvalidProtocol";
  }
  return "Unavailable";
}

struct TextContextIssue {
  TextContextIssueKind kind = TextContextIssueKind::Unavailable;
  std::string_view event;  // the log event name, a static text
  bool operator==(const TextContextIssue&) const = default;
};

struct TextContextRead {
  std::optional<TextContext> context;
  std::optional<TextContextIssue> issue;
};

class TextContextProvider {
 public:
  virtual ~TextContextProvider() = default;
  virtual TextContextRead read_text_context() = 0;
};

// The one provider of the program behind its lock.
struct SharedTextContextProvider {
  std::mutex lock;
  std::unique_ptr<TextContextProvider> provider;
};

}  // namespace voxmerin
