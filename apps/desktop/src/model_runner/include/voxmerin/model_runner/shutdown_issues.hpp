#pragma once

// How the model runner's threads and child are stopped against one budget
// and how what did not stop cleanly is recorded. The same vocabulary as the
// application core's shutdown (a budget fixed when the stop begins: children
// may leave by themselves until the cooperative deadline, no wait passes the
// hard deadline; one issue log per stop).
//
//   ShutdownBudget budget = ShutdownBudget::starting_now();
//   ShutdownIssueLog issues(budget);
//   wait_or_kill_child_process(child, flags, "model_runner", budget, true, issues);
//   join_thread_with_deadline(reader, "model_runner_stdout", budget, issues);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"

namespace voxmerin::model_runner {

struct ShutdownBudget {
  MonotonicTime started_at;
  MonotonicTime cooperative_deadline;  // children are killed after this
  MonotonicTime hard_deadline;         // no wait goes beyond this

  // {now, now + 4 s, now + 5 s}: the exit shutdown of the program.
  static ShutdownBudget starting_now();
};

enum class ShutdownComponentOutcome { error, forced_kill, panic, timeout };
std::string_view shutdown_component_outcome_text(ShutdownComponentOutcome outcome);

struct ShutdownComponentIssue {
  std::uint64_t elapsed_ms = 0;  // from the start of the issue log
  std::string component;
  ShutdownComponentOutcome outcome = ShutdownComponentOutcome::error;
  std::string detail;
  bool operator==(const ShutdownComponentIssue&) const = default;
};

// Whole milliseconds of a duration; 0 when negative, saturating at 2^64 − 1.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// The issues of one stop in the order they happened. Safe to append from
// several threads.
class ShutdownIssueLog {
 public:
  explicit ShutdownIssueLog(const ShutdownBudget& budget) : started_at_(budget.started_at) {}
  explicit ShutdownIssueLog(MonotonicTime started_at) : started_at_(started_at) {}

  void record(std::string_view component, ShutdownComponentOutcome outcome, std::string detail,
              MonotonicTime now = std::chrono::steady_clock::now());
  void append(std::vector<ShutdownComponentIssue> issues);
  std::vector<ShutdownComponentIssue> issues() const;
  std::size_t size() const;
  MonotonicTime started_at() const { return started_at_; }

 private:
  MonotonicTime started_at_;
  mutable std::mutex mutex_;
  std::vector<ShutdownComponentIssue> issues_;
};

// Joins `thread` by the hard deadline: a panic is recorded ("thread panicked
// during shutdown"); a thread still running at the deadline is recorded
// ("thread did not finish before the shutdown deadline") and let go.
void join_thread_with_deadline(NamedThread& thread, std::string_view component, const ShutdownBudget& budget,
                               ShutdownIssueLog& issues);

// Kept by the owner of a child across calls of wait_or_kill_child_process.
struct ChildStopFlags {
  bool kill_sent = false;
  bool timeout_reported = false;
};

struct ChildStopResult {
  bool reaped = false;  // reaped by this call
  std::optional<ExitStatus> status;
};

// Stops a child against the budget: with `wait_first` it may leave by itself
// until the cooperative deadline, then it is killed ("child required forced
// termination"); the wait for its end stops at the hard deadline ("child was
// not reaped before the shutdown deadline"). A child already reaped gives
// nothing at once.
ChildStopResult wait_or_kill_child_process(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                                           const ShutdownBudget& budget, bool wait_first, ShutdownIssueLog& issues);

}  // namespace voxmerin::model_runner
