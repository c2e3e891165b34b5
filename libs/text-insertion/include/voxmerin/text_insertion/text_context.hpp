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
    case TextContextIssueKind::Unavailable: return "Unavailable";
    case TextContextIssueKind::Timeout: return "Timeout";
    case TextContextIssueKind::Launch: return "Launch";
    case TextContextIssueKind::Crash: return "Crash";
    case TextContextIssueKind::InvalidProtocol: return "InvalidProtocol";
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
  // Starts a read now whose result the next read_text_context() returns, so
  // that it is under way while the caller does other work (the recognition).
  // drop_read_ahead() forgets one that nobody took. A provider that cannot
  // read ahead ignores both.
  virtual void read_ahead() {}
  virtual void drop_read_ahead() {}
};

// The one provider of the program behind its lock.
struct SharedTextContextProvider {
  std::mutex lock;
  std::unique_ptr<TextContextProvider> provider;
};

// A read started ahead for one dictation, when `wanted`: the formatter's
// next read (format_text_for_insertion) takes its result; one still not
// taken when this object goes is dropped, so it never serves a later
// dictation.
class TextContextReadAhead {
 public:
  TextContextReadAhead(std::shared_ptr<SharedTextContextProvider> shared, bool wanted)
      : shared_(wanted ? std::move(shared) : nullptr) {
    if (!shared_) return;
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->provider) shared_->provider->read_ahead();
  }
  ~TextContextReadAhead() {
    if (!shared_) return;
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->provider) shared_->provider->drop_read_ahead();
  }
  TextContextReadAhead(const TextContextReadAhead&) = delete;
  TextContextReadAhead& operator=(const TextContextReadAhead&) = delete;

 private:
  std::shared_ptr<SharedTextContextProvider> shared_;
};

}  // namespace voxmerin
