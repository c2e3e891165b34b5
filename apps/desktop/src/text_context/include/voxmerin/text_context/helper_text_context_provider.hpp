#pragma once

// The caret-context provider of the desktop program. Reading the text around
// the caret of another application can block on that application, so each
// read starts a short-lived copy of the program in helper mode
// (text_context_helper.hpp), gives it `timeout` (300 ms) to answer and exit,
// and stops it otherwise (at most 100 ms more). A read never fails: every
// problem is an issue next to an absent context.
//
//   auto provider = new_helper_text_context_provider();   // once, at set-up
//   format_text_for_insertion(*provider, text, options);  // takes its lock
//
// Issues (kind, event): Unavailable "text_context_unavailable" (the helper
// found no context), Unavailable "text_context_win32_fallback" (read by a
// fallback reader; the context comes too), Timeout "text_context_timeout",
// Launch "text_context_helper_launch_failed", Crash
// "text_context_helper_crashed", InvalidProtocol
// "text_context_helper_invalid_protocol".

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "voxmerin/text_context/text_context_answer.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context {

// The helper's command line. By default the running program itself:
// /proc/self/exe is the file this process was started from, even after an
// update replaced it on disk.
struct TextContextHelperCommand {
  std::string program = "/proc/self/exe";
  std::vector<std::string> args = {std::string(kTextContextHelperFlag)};
};

class HelperTextContextProvider final : public TextContextProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{300};
  // How long a helper still running at the time-out may take to go.
  static constexpr std::chrono::milliseconds kStopAllowance{100};

  explicit HelperTextContextProvider(TextContextHelperCommand command = {},
                                     std::chrono::milliseconds timeout = kDefaultTimeout);

  // Blocks for the helper's life: at most about timeout + 100 ms.
  TextContextRead read_text_context() override;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  TextContextHelperCommand command_;
  std::chrono::milliseconds timeout_;
};

// The program's one provider behind its lock (reads are one at a time, so
// at most one helper runs).
std::shared_ptr<SharedTextContextProvider> new_helper_text_context_provider(TextContextHelperCommand command = {});

}  // namespace voxmerin::text_context
