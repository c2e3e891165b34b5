#pragma once

// The common way a component stops its threads and child processes when the
// program exits or restarts: one budget fixed when the shutdown begins (4 s
// for children to leave by themselves, 5 s for everything), and one log of
// the components that did not stop cleanly, written to the application log
// at the end.
//
//   ShutdownBudget budget = ShutdownBudget::starting_now();
//   ShutdownIssueLog issues(budget);
//   join_thread_with_deadline(worker_thread, "processing_worker", budget, issues);
//   wait_or_kill_child_process(child, flags, "model_runner", budget, true, issues);
//   log_shutdown_component_issues(issues, log);

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin::core {

inline constexpr std::chrono::seconds kShutdownCooperativeWindow{4};
inline constexpr std::chrono::seconds kShutdownHardWindow{5};

struct ShutdownBudget {
  MonotonicTime started_at;
  MonotonicTime cooperative_deadline;  // children are killed after this
  MonotonicTime hard_deadline;         // no wait goes beyond this

  static ShutdownBudget starting_at(MonotonicTime now) {
    return {now, now + kShutdownCooperativeWindow, now + kShutdownHardWindow};
  }
  static ShutdownBudget starting_now() { return starting_at(std::chrono::steady_clock::now()); }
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

// Whole milliseconds of a duration (seconds × 1000 + nanoseconds ÷ 10^6),
// 2^64 − 1 when it does not fit and 0 for a negative one.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// The issues of one shutdown in the order they happened. Safe to append from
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

 private:
  MonotonicTime started_at_;
  mutable std::mutex mutex_;
  std::vector<ShutdownComponentIssue> issues_;
};

// Detail texts the helpers below record.
inline constexpr std::string_view kThreadPanickedDetail = "thread panicked during shutdown";
inline constexpr std::string_view kThreadTimedOutDetail = "thread did not finish before the shutdown deadline";
inline constexpr std::string_view kChildForcedDetail = "child required forced termination";
inline constexpr std::string_view kChildNotReapedDetail = "child was not reaped before the shutdown deadline";

// Joins `thread` by the hard deadline: a panic is recorded (its payload
// dropped); a thread still running at the deadline is recorded and detached.
// Nothing happens for a missing or already joined thread.
void join_thread_with_deadline(std::optional<NamedThread>& thread, std::string_view component,
                               const ShutdownBudget& budget, ShutdownIssueLog& issues);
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

// Stops a child against the budget: with `wait_first` it is given until the
// cooperative deadline to leave by itself, then it is killed; the wait for
// its end stops at the hard deadline. Every kill, failure and missed deadline
// is recorded under `component`.
ChildStopResult wait_or_kill_child_process(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                                           const ShutdownBudget& budget, bool wait_first, ShutdownIssueLog& issues);

// "component=model_runner; outcome=forced_kill; elapsed_ms=12; detail=…".
std::string shutdown_component_issue_line(const ShutdownComponentIssue& issue);

// One "desktop_shutdown_component" record per issue ("warning" for a forced
// kill, "error" otherwise), to the application log or through a runtime's
// core services.
void log_shutdown_component_issues(const ShutdownIssueLog& issues, const AppLogHandle& log);
void log_shutdown_component_issues(const std::vector<ShutdownComponentIssue>& issues, CoreServices& core);

// "phase=cooperative; elapsed_ms=12; events=0" (forced at or after the
// cooperative deadline).
std::string shutdown_summary_message(const ShutdownBudget& budget, std::size_t events, MonotonicTime now);

}  // namespace voxmerin::core
