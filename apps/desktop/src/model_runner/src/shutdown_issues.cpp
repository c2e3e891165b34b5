/*
 * Bounds the end of child processes and threads by deadlines and collects what went wrong as
 * issues. A child may get time to end by itself until the cooperative deadline, is then killed,
 * and is awaited until the hard deadline. The caller keeps the flags between calls, so that a
 * repeated stop of the same child goes straight to waiting. The issue log has its own mutex and
 * can be filled from several threads.
 */
#include "voxmerin/model_runner/shutdown_issues.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace voxmerin::model_runner {

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(5);

bool passed(MonotonicTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Sleeps no longer than the time left: with 2 ms to the deadline it sleeps 2 ms instead of the
// full 5 ms slice, and not at all once the deadline has passed.
void sleep_slice_until(MonotonicTime deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kPollSlice, deadline - now));
}

ChildStopResult reaped(ChildProcess& child, const ExitStatus& status) {
  child.close_pipes();
  return ChildStopResult{true, status};
}

// Polls until the child ends or the hard deadline passes.
ChildStopResult wait_for_reap(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                              const ShutdownBudget& budget, ShutdownIssueLog& issues) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error, "failed to reap child: " + status.error());
      return {};
    }
    if (*status) return reaped(child, **status);
    // The deadline is tested after the status, so a child that has ended is still reaped when the
    // call begins past the deadline.
    if (passed(budget.hard_deadline)) {
      // The flag outlives this call, so later stops of the same child do not record the same
      // timeout again.
      if (!flags.timeout_reported) {
        flags.timeout_reported = true;
        issues.record(component, ShutdownComponentOutcome::timeout,
                      "child was not reaped before the shutdown deadline");
      }
      return {};
    }
    sleep_slice_until(budget.hard_deadline);
  }
}

}  // namespace

// The last second, between the cooperative deadline at 4 s and the hard one at 5 s, is left for
// the kill and the reaping.
ShutdownBudget ShutdownBudget::starting_now() {
  const auto now = std::chrono::steady_clock::now();
  return {now, now + std::chrono::seconds(4), now + std::chrono::seconds(5)};
}

std::string_view shutdown_component_outcome_text(ShutdownComponentOutcome outcome) {
  switch (outcome) {
    case ShutdownComponentOutcome::error:
      return "error";
    case ShutdownComponentOutcome::forced_kill:
      return "forced_kill";
    case ShutdownComponentOutcome::panic:
      return "panic";
    case ShutdownComponentOutcome::timeout:
      return "timeout";
  }
  return "error";
}

// Rounds down, so 1,999,999 ns gives 1. A negative span gives 0, since the unsigned cast would
// turn it into a huge number.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

void ShutdownIssueLog::record(std::string_view component, ShutdownComponentOutcome outcome, std::string detail,
                              MonotonicTime now) {
  // The issue is built before the lock is taken, which keeps the text copies out of the locked
  // section.
  ShutdownComponentIssue issue{whole_millis(now - started_at_), std::string(component), outcome, std::move(detail)};
  std::lock_guard lock(mutex_);
  issues_.push_back(std::move(issue));
}

void ShutdownIssueLog::append(std::vector<ShutdownComponentIssue> issues) {
  std::lock_guard lock(mutex_);
  for (auto& issue : issues) issues_.push_back(std::move(issue));
}

// Hands out a copy, so the caller can walk it while other threads go on recording.
std::vector<ShutdownComponentIssue> ShutdownIssueLog::issues() const {
  std::lock_guard lock(mutex_);
  return issues_;
}

std::size_t ShutdownIssueLog::size() const {
  std::lock_guard lock(mutex_);
  return issues_.size();
}

// A thread that was never started or is already joined is skipped without an issue, so the call
// can be repeated.
void join_thread_with_deadline(NamedThread& thread, std::string_view component, const ShutdownBudget& budget,
                               ShutdownIssueLog& issues) {
  if (!thread.joinable()) return;
  const JoinResult joined = thread.join_or_detach(budget.hard_deadline, [&](std::string_view) {
    issues.record(component, ShutdownComponentOutcome::timeout, "thread did not finish before the shutdown deadline");
  });
  if (joined.outcome == JoinOutcome::panicked) {
    issues.record(component, ShutdownComponentOutcome::panic, "thread panicked during shutdown");
  }
}

// With `wait_first` the child has until the cooperative deadline to end by itself; without it, one
// look decides whether a kill is needed. A child found ended in either case is reaped with no
// forced_kill issue.
ChildStopResult wait_or_kill_child_process(ChildProcess& child, ChildStopFlags& flags, std::string_view component,
                                           const ShutdownBudget& budget, bool wait_first, ShutdownIssueLog& issues) {
  if (child.reaped()) return {};
  // An earlier call has sent the kill already, so this one sends no second signal and only waits
  // for the child to be reaped.
  if (flags.kill_sent) {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error, "failed to inspect child before kill: " + status.error());
    } else if (*status) {
      return reaped(child, **status);
    }
    return wait_for_reap(child, flags, component, budget, issues);
  }
  if (wait_first) {
    for (;;) {
      auto status = child.try_wait();
      if (!status) {
        issues.record(component, ShutdownComponentOutcome::error,
                      "failed to inspect child before forced cleanup: " + status.error());
        // A status that cannot be read would not improve by waiting, so the code goes on to the
        // kill.
        break;
      }
      if (*status) return reaped(child, **status);
      if (passed(budget.cooperative_deadline)) break;
      sleep_slice_until(budget.cooperative_deadline);
    }
  } else {
    auto status = child.try_wait();
    if (!status) {
      issues.record(component, ShutdownComponentOutcome::error, "failed to inspect child before kill: " + status.error());
    } else if (*status) {
      return reaped(child, **status);
    }
  }
  flags.kill_sent = true;
  issues.record(component, ShutdownComponentOutcome::forced_kill, "child required forced termination");
  if (auto killed = child.kill(); !killed) {
    // The child may have ended between the last look and the kill; it then counts as reaped, and
    // the failed kill is not recorded.
    auto status = child.try_wait();
    if (status && *status) return reaped(child, **status);
    issues.record(component, ShutdownComponentOutcome::error, "failed to kill child: " + killed.error());
  }
  // A killed child still has to be reaped, or it would remain as a zombie.
  return wait_for_reap(child, flags, component, budget, issues);
}

}  // namespace voxmerin::model_runner
