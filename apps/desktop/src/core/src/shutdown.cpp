/*
 * Helpers for ending the program within a ShutdownBudget: they join threads, stop child processes
 * and put what went wrong into a ShutdownIssueLog, which is then written to the application log.
 * The cooperative deadline bounds how long a child may take to leave by itself; the hard deadline
 * bounds thread joins and the wait after a kill. The issue log guards its list with a mutex, so
 * several threads may record into it.
 */
#include <algorithm>
#include <limits>
#include <thread>

#include "voxmerin/core/shutdown.hpp"

namespace voxmerin::core {

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(5);

// Sleeps one slice or the time left, whichever is shorter: with 2 ms to go it asks for 2 ms, so
// the caller's last poll is not put off by a whole slice.
void sleep_slice_until(MonotonicTime deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return;
  std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kPollSlice, deadline - now));
}

bool passed(MonotonicTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace

std::string_view shutdown_component_outcome_text(ShutdownComponentOutcome outcome) {
  switch (outcome) {
    case ShutdownComponentOutcome::error: return "error";
    case ShutdownComponentOutcome::forced_kill: return "forced_kill";
    case ShutdownComponentOutcome::panic: return "panic";
    case ShutdownComponentOutcome::timeout: return "timeout";
  }
  return "error";
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  // A time at or before the start counts as 0 instead of wrapping to a huge unsigned value. Above
  // that, fractions are cut off: 12.9 ms gives 12.
  if (d.count() <= 0) return 0;
  const auto ns = static_cast<unsigned __int128>(d.count());
  const unsigned __int128 ms = ns / 1'000'000;
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

void ShutdownIssueLog::record(std::string_view component, ShutdownComponentOutcome outcome, std::string detail,
                              MonotonicTime now) {
  // Built before the lock is taken, so the string copies stay outside the mutex.
  ShutdownComponentIssue issue{whole_millis(now - started_at_), std::string(component), outcome, std::move(detail)};
  std::lock_guard lock(mutex_);
  issues_.push_back(std::move(issue));
}

void ShutdownIssueLog::append(std::vector<ShutdownComponentIssue> issues) {
  std::lock_guard lock(mutex_);
  // Appended issues keep the elapsed_ms they came with; nothing is recomputed against this log's
  // start.
  for (auto& issue : issues) issues_.push_back(std::move(issue));
}

std::vector<ShutdownComponentIssue> ShutdownIssueLog::issues() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers can loop over it without the lock while other threads still record.
  return issues_;
}

std::size_t ShutdownIssueLog::size() const {
  std::lock_guard lock(mutex_);
  return issues_.size();
}

void join_thread_with_deadline(NamedThread& thread, std::string_view component, const ShutdownBudget& budget,
                               ShutdownIssueLog& issues) {
  // A thread already let go is no longer joinable, so a repeated call records nothing twice.
  if (!thread.joinable()) return;
  // A thread still running at the hard deadline is let go; the issue is its log.
  const JoinResult joined = thread.join_or_detach(budget.hard_deadline, [&](std::string_view) {
    issues.record(component, ShutdownComponentOutcome::timeout, std::string(kThreadTimedOutDetail));
  });
  // The callback above has already recorded a timeout, so only a panic is left to handle; a normal
  // end adds no issue.
  if (joined.outcome == JoinOutcome::panicked) {
    issues.record(component, ShutdownComponentOutcome::panic, std::string(kThreadPanickedDetail));
  }
}

void join_thread_with_deadline(std::optional<NamedThread>& thread, std::string_view component,
                               const ShutdownBudget& budget, ShutdownIssueLog& issues) {
  if (!thread) return;
  join_thread_with_deadline(*thread, component, budget, issues);
}

namespace {

ChildStopResult reap(ChildProcess& child, const ExitStatus& status) {
  child.close_pipes();
  return ChildStopResult{true, status};
}

// Polls every 5 ms until the child ends or the hard deadline passes.
ChildStopResult wait_for_reap(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                              const ShutdownBudget& budget, ShutdownIssueLog& issues) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error, "failed to reap child: " + status.error());
      return {};
    }
    // Looked at before the deadline, so a child that has ended is reaped even when the hard
    // deadline has already passed.
    if (*status) return reap(child, **status);
    if (passed(budget.hard_deadline)) {
      // The flag belongs to the caller, so repeated calls past the deadline record one timeout,
      // not one per call.
      if (!flags.timeout_reported) {
        flags.timeout_reported = true;
        issues.record(component, ShutdownComponentOutcome::timeout, std::string(kChildNotReapedDetail));
      }
      return {};
    }
    sleep_slice_until(budget.hard_deadline);
  }
}

}  // namespace

// Works in up to three steps: let the child leave by itself (with wait_first), kill it, then wait
// for the reap until the hard deadline. The caller must keep `flags` with the child across calls,
// since they stop a second kill and repeated records. An empty result means this call did not reap
// the child, which includes a child reaped earlier.
ChildStopResult wait_or_kill_child_process(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                                           const ShutdownBudget& budget, bool wait_first, ShutdownIssueLog& issues) {
  if (child.reaped()) return {};
  if (flags.kill_sent) {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error,
                    "failed to inspect child before kill: " + status.error());
    } else if (*status) {
      return reap(child, **status);
    }
    return wait_for_reap(child, flags, component, budget, issues);
  }
  // No stop request is sent here; asking the child to leave is up to the caller.
  if (wait_first) {
    for (;;) {
      auto status = child.try_wait();
      if (!status) {
        issues.record(component, ShutdownComponentOutcome::error,
                      "failed to inspect child before forced cleanup: " + status.error());
        // A failed inspection ends the waiting early and goes on to the kill, as the child may
        // still be running.
        break;
      }
      if (*status) return reap(child, **status);
      if (passed(budget.cooperative_deadline)) break;
      sleep_slice_until(budget.cooperative_deadline);
    }
  } else {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error,
                    "failed to inspect child before kill: " + status.error());
    } else if (*status) {
      return reap(child, **status);
    }
  }
  // Set before kill() runs, so a later call goes straight to waiting even if the kill fails.
  flags.kill_sent = true;
  issues.record(component, ShutdownComponentOutcome::forced_kill, std::string(kChildForcedDetail));
  // A kill can fail because the child ended in the meantime, so one more look comes before the
  // failure is recorded. The wait below runs in either case unless that look reaps the child.
  if (auto killed = child.kill(); !killed) {
    auto status = child.try_wait();
    if (status && *status) return reap(child, **status);
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error,
                    "failed to inspect child before kill: " + status.error());
    }
    issues.record(component, ShutdownComponentOutcome::error, "failed to kill child: " + killed.error());
  }
  return wait_for_reap(child, flags, component, budget, issues);
}

std::string shutdown_component_issue_line(const ShutdownComponentIssue& issue) {
  return "component=" + issue.component + "; outcome=" + std::string(shutdown_component_outcome_text(issue.outcome)) +
         "; elapsed_ms=" + std::to_string(issue.elapsed_ms) + "; detail=" + issue.detail;
}

namespace {

AppLogLevel shutdown_component_issue_level(const ShutdownComponentIssue& issue) {
  // forced_kill is the one outcome logged as a warning; an outcome added later would be an error
  // unless named here.
  return issue.outcome == ShutdownComponentOutcome::forced_kill ? AppLogLevel::warning : AppLogLevel::error;
}

constexpr std::string_view kShutdownComponentEvent = "desktop_shutdown_component";

}  // namespace

void log_shutdown_component_issues(const ShutdownIssueLog& issues, const AppLogHandle& log) {
  for (const ShutdownComponentIssue& issue : issues.issues()) {
    auto ts = app_log_time_ms_now(log);
    // Without a timestamp this issue is skipped and the loop goes on to the next.
    if (!ts) continue;
    (void)write_app_log_record(log, *ts, shutdown_component_issue_level(issue), kShutdownComponentEvent,
                               shutdown_component_issue_line(issue));
  }
}

void log_shutdown_component_issues(const std::vector<ShutdownComponentIssue>& issues, CoreServices& core) {
  for (const ShutdownComponentIssue& issue : issues) {
    core.log(shutdown_component_issue_level(issue), kShutdownComponentEvent, shutdown_component_issue_line(issue));
  }
}

std::string shutdown_summary_message(const ShutdownBudget& budget, std::size_t events, MonotonicTime now) {
  // The clock alone decides the phase, not whether anything was killed; at exactly the cooperative
  // deadline it is already "forced".
  const bool forced = now >= budget.cooperative_deadline;
  return std::string("phase=") + (forced ? "forced" : "cooperative") +
         "; elapsed_ms=" + std::to_string(whole_millis(now - budget.started_at)) + "; events=" + std::to_string(events);
}

}  // namespace voxmerin::core
