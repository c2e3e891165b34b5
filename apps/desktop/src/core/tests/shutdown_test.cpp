/*
 * Runs the shutdown helpers against real threads and shell children and checks the recorded issues
 * and log texts. Tests that have to reach a deadline start their budget in the past, which
 * shortens the real wait. Their numbers rest on a cooperative deadline 4 s and a hard deadline 5 s
 * after the start, so a change to those lengths means changing the offsets too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/testing/test_log.hpp"

namespace voxmerin::core {
namespace {

using namespace std::chrono_literals;

// A budget that began `ago` earlier: the deadlines come that much sooner.
ShutdownBudget budget_started(std::chrono::milliseconds ago) {
  return ShutdownBudget::starting_at(std::chrono::steady_clock::now() - ago);
}

// Keeps component and outcome in recording order and drops the elapsed times, which differ from
// run to run.
std::vector<std::pair<std::string, ShutdownComponentOutcome>> kinds(const ShutdownIssueLog& log) {
  std::vector<std::pair<std::string, ShutdownComponentOutcome>> out;
  for (auto& i : log.issues()) out.emplace_back(i.component, i.outcome);
  return out;
}

TEST(ShutdownHelpers, ThreadsAreJoinedOrRecorded) {
  // 2 s before the hard deadline: room for a busy machine to schedule the
  // quick and the panicking thread, which must not count as late.
  ShutdownBudget budget = budget_started(3000ms);
  ShutdownIssueLog issues(budget);

  std::optional<NamedThread> none;
  // An empty optional has to return without a record, so "nothing" is missing from the expected
  // list below, as is "quick".
  join_thread_with_deadline(none, "nothing", budget, issues);

  auto quick = NamedThread::spawn("voxmerin-test-quick", [] {});
  join_thread_with_deadline(*quick, "quick", budget, issues);

  // An exception that leaves the thread's body counts as a panic; it does not end the test
  // process.
  auto panicking = NamedThread::spawn("voxmerin-test-panic", [] { throw std::runtime_error("boom"); });
  join_thread_with_deadline(*panicking, "panicking", budget, issues);

  // The thread let go shares its flag: it may look at it after the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = NamedThread::spawn("voxmerin-test-stuck", [release] {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  // Blocks until the hard deadline, up to 2 s of real time, because the flag is set only
  // afterwards.
  join_thread_with_deadline(*stuck, "stuck", budget, issues);
  EXPECT_FALSE(stuck->joinable()) << "let go after the deadline";
  *release = true;

  EXPECT_EQ(kinds(issues),
            (std::vector<std::pair<std::string, ShutdownComponentOutcome>>{
                {"panicking", ShutdownComponentOutcome::panic}, {"stuck", ShutdownComponentOutcome::timeout}}));
  EXPECT_EQ(issues.issues()[0].detail, "thread panicked during shutdown");
  EXPECT_EQ(issues.issues()[1].detail, "thread did not finish before the shutdown deadline");
  // Counted from the backdated start: 3000 ms already gone plus the wait of up to 2000 ms.
  EXPECT_GE(issues.issues()[1].elapsed_ms, 5000u) << "recorded at the hard deadline";
}

ChildProcess spawn_shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

TEST(ShutdownHelpers, ChildThatLeavesByItselfIsReapedWithoutIssues) {
  // A fresh budget gives the shell the full 4 s to exit, so a slow machine does not turn this into
  // a kill.
  ShutdownBudget budget = ShutdownBudget::starting_now();
  ShutdownIssueLog issues(budget);
  ChildProcess child = spawn_shell("exit 3");
  ChildStopFlags flags;
  auto result = wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  EXPECT_TRUE(result.reaped);
  // A code other than 0 shows that the real status came through, and that a failing exit is no
  // shutdown issue in itself.
  EXPECT_EQ(result.status->code, 3);
  EXPECT_EQ(issues.size(), 0u);
  EXPECT_FALSE(wait_or_kill_child_process(child, flags, "runner", budget, true, issues).reaped)
      << "a reaped child is not reaped again";
}

TEST(ShutdownHelpers, ChildThatStaysIsKilledOnceAndReaped) {
  ShutdownBudget budget = budget_started(3950ms);  // 50 ms of cooperation left
  ShutdownIssueLog issues(budget);
  // The shell ignores TERM, and exec runs sleep in the same process with that setting kept. The
  // kill thus hits sleep itself and leaves no second process behind.
  ChildProcess child = spawn_shell("trap '' TERM; exec sleep 30");
  ChildStopFlags flags;
  auto result = wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  EXPECT_TRUE(result.reaped);
  // Ended by the signal, not by sleep running out after 30 s.
  EXPECT_EQ(result.status->signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now(), budget.cooperative_deadline)
      << "waited for the cooperative deadline first";
  EXPECT_TRUE(flags.kill_sent);
  EXPECT_EQ(kinds(issues), (std::vector<std::pair<std::string, ShutdownComponentOutcome>>{
                               {"runner", ShutdownComponentOutcome::forced_kill}}));
  (void)wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  // The repeated call stops at the reaped() check, before it gets to kill_sent.
  EXPECT_EQ(issues.size(), 1u) << "no second forced-kill record";
}

TEST(ShutdownHelpers, IssueRecordsAndSummaryHaveTheirLevelsAndTexts) {
  voxmerin::testing::TestLog log;
  const ShutdownBudget budget = ShutdownBudget::starting_now();
  ShutdownIssueLog issues(budget);
  // record() is given the time, so elapsed_ms is exact without sleeping: the start plus 12 ms
  // gives 12.
  issues.record("model_runner", ShutdownComponentOutcome::forced_kill, "child required forced termination",
                budget.started_at + 12ms);
  issues.record("processing_worker", ShutdownComponentOutcome::timeout, "late", budget.started_at + 5001ms);
  log_shutdown_component_issues(issues, log.log);
  auto records = log.records_of("desktop_shutdown_component");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].find("level")->as_string(), "warning");
  EXPECT_EQ(records[0].find("message")->as_string(),
            "component=model_runner; outcome=forced_kill; elapsed_ms=12; detail=child required forced termination");
  EXPECT_EQ(records[1].find("level")->as_string(), "error");
  // Component, outcome and detail travel inside the message text; the record has no separate
  // fields.
  EXPECT_EQ(records[0].find("fields"), nullptr);

  // 3999 ms is the last whole millisecond before the cooperative deadline and 4000 ms the deadline
  // itself, so the two calls fix the side on which the boundary falls.
  EXPECT_EQ(shutdown_summary_message(budget, 0, budget.started_at + 3999ms),
            "phase=cooperative; elapsed_ms=3999; events=0");
  EXPECT_EQ(shutdown_summary_message(budget, 2, budget.started_at + 4000ms), "phase=forced; elapsed_ms=4000; events=2");
}

}  // namespace
}  // namespace voxmerin::core
