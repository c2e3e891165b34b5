#pragma once

// The caret-context provider of the desktop program. Reading the text around
// the caret of another application can block on that application, so the
// program never reads it itself: a helper process does
// (voxmerin-text-context-helper --serve, laid out beside the program; see
// text_context_helper.hpp). The helper is started once and kept for every
// read: a read writes one request line to it and gives it `timeout` (300 ms)
// to answer. A helper that does not is killed (given at most 100 ms more to
// go) and started anew, and so is one that crashed, answered nonsense or
// lost its accessibility bus. A read never fails: every problem is an issue
// next to an absent context.
//
//   auto provider = new_helper_text_context_provider();   // at set-up: starts the helper
//   TextContextReadAhead ahead(provider, smart_insertion); // the recording stopped
//   ... recognition ...
//   format_text_for_insertion(*provider, text, options);  // takes that read's answer
//
// Issues (kind, event): Unavailable "text_context_unavailable" (the helper
// found no context), Unavailable "text_context_win32_fallback" (read by a
// fallback reader; the context comes too), Timeout "text_context_timeout",
// Launch "text_context_helper_launch_failed", Crash
// "text_context_helper_crashed" (it ended with an error before it
// answered, or could not be stopped), InvalidProtocol
// "text_context_helper_invalid_protocol" (a malformed answer, or none
// from a helper that ended well).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/text_context/text_context_answer.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin::text_context {

// The helper's command line. Any program that answers each line of its
// standard input with one answer line will do; one that answers a single
// line and exits (the desktop program in helper mode) is started anew for
// every read.
struct TextContextHelperCommand {
  // Empty: kTextContextHelperProgram in the folder of the running program.
  std::string program;
  std::vector<std::string> args = {std::string(kTextContextServeFlag)};
};

class HelperTextContextProvider final : public TextContextProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{300};
  // How long a helper that is stopped (or has ended) may take to go.
  static constexpr std::chrono::milliseconds kStopAllowance{100};

  explicit HelperTextContextProvider(TextContextHelperCommand command = {},
                                     std::chrono::milliseconds timeout = kDefaultTimeout);
  // Closes the helper's input, which ends it; kills it if it does not go
  // within the stop allowance.
  ~HelperTextContextProvider() override;
  HelperTextContextProvider(const HelperTextContextProvider&) = delete;
  HelperTextContextProvider& operator=(const HelperTextContextProvider&) = delete;

  // Starts the helper unless it runs, so that the first read finds it
  // connected. A read starts it too; false when it cannot be started.
  bool start();

  // Blocks until the answer, at most `timeout` after the request was
  // written (and 100 ms more to stop a helper that missed it). A read asked
  // ahead is not asked again: its answer is taken, and its time-out counts
  // from when it was asked; an answer that is there already is taken
  // however late the read looks.
  TextContextRead read_text_context() override;
  void read_ahead() override;
  void drop_read_ahead() override;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Helper {
    ChildProcess process;
    std::string output;   // what it wrote that no read has taken yet
    int owed = 0;         // answers to requests nobody waits for any more
    bool served = false;  // it has answered a read
  };
  // A request on its way: the deadline of its answer, or what came of it at
  // once (it could not be written).
  struct Request {
    Clock::time_point deadline;
    std::optional<TextContextRead> failed;
  };
  enum class Awaited { line, ended, timed_out, overlong };

  Request request();
  Awaited await_line(Clock::time_point deadline, std::string& line);
  TextContextRead take_answer(Request request);
  bool running();
  // Ends the helper: killed unless it goes by itself within the stop
  // allowance; let go when even a kill does not end it. Its status, when
  // it was reaped.
  std::optional<ExitStatus> end_helper(bool kill_at_once);
  // Kills the helper and starts a new one; false when the old one could not
  // be stopped (it is let go).
  bool restart();

  TextContextHelperCommand command_;
  std::chrono::milliseconds timeout_;
  std::optional<Helper> helper_;
  std::optional<Request> ahead_;
};

// The program's one provider behind its lock (reads are one at a time, so
// one helper serves them all), its helper started.
std::shared_ptr<SharedTextContextProvider> new_helper_text_context_provider(TextContextHelperCommand command = {});

}  // namespace voxmerin::text_context
