#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_log.hpp"
#include "voxmerin/app_core/desktop_shutdown.hpp"
#include "voxmerin/app_core/shutdown.hpp"

namespace voxmerin::app_core {
namespace {

using namespace std::chrono_literals;

// A budget that began `ago` earlier: the deadlines come that much sooner.
ShutdownBudget budget_started(std::chrono::milliseconds ago) {
  return ShutdownBudget::starting_at(std::chrono::steady_clock::now() - ago);
}

std::vector<std::pair<std::string, ShutdownComponentOutcome>> kinds(const ShutdownIssueLog& log) {
  std::vector<std::pair<std::string, ShutdownComponentOutcome>> out;
  for (auto& i : log.issues()) out.emplace_back(i.component, i.outcome);
  return out;
}

TEST(ShutdownHelpers, ThreadsAreJoinedOrRecorded) {
  ShutdownBudget budget = budget_started(4500ms);
  ShutdownIssueLog issues(budget);

  std::optional<NamedThread> none;
  join_thread_with_deadline(none, "nothing", budget, issues);

  auto quick = NamedThread::spawn("voxmerin-test-quick", [] {});
  join_thread_with_deadline(*quick, "quick", budget, issues);

  auto panicking = NamedThread::spawn("voxmerin-test-panic", [] { throw std::runtime_error("boom"); });
  join_thread_with_deadline(*panicking, "panicking", budget, issues);

  std::atomic<bool> release{false};
  auto stuck = NamedThread::spawn("voxmerin-test-stuck", [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  join_thread_with_deadline(*stuck, "stuck", budget, issues);
  EXPECT_FALSE(stuck->joinable()) << "let go after the deadline";
  release = true;

  EXPECT_EQ(kinds(issues), (std::vector<std::pair<std::string, ShutdownComponentOutcome>>{
                               {"panicking", ShutdownComponentOutcome::panic},
                               {"stuck", ShutdownComponentOutcome::timeout}}));
  EXPECT_EQ(issues.issues()[0].detail, "thread panicked during shutdown");
  EXPECT_EQ(issues.issues()[1].detail, "thread did not finish before the shutdown deadline");
  EXPECT_GE(issues.issues()[1].elapsed_ms, 5000u) << "recorded at the hard deadline";
  std::this_thread::sleep_for(5ms);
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
  ShutdownBudget budget = ShutdownBudget::starting_now();
  ShutdownIssueLog issues(budget);
  ChildProcess child = spawn_shell("exit 3");
  ChildStopFlags flags;
  auto result = wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  EXPECT_TRUE(result.reaped);
  EXPECT_EQ(result.status->code, 3);
  EXPECT_EQ(issues.size(), 0u);
  EXPECT_FALSE(wait_or_kill_child_process(child, flags, "runner", budget, true, issues).reaped)
      << "a reaped child is not reaped again";
}

TEST(ShutdownHelpers, ChildThatStaysIsKilledOnceAndReaped) {
  ShutdownBudget budget = budget_started(3950ms);  // 50 ms of cooperation left
  ShutdownIssueLog issues(budget);
  ChildProcess child = spawn_shell("trap '' TERM; exec sleep 30");
  ChildStopFlags flags;
  auto result = wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  EXPECT_TRUE(result.reaped);
  EXPECT_EQ(result.status->signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now(), budget.cooperative_deadline) << "waited for the cooperative deadline first";
  EXPECT_TRUE(flags.kill_sent);
  EXPECT_EQ(kinds(issues), (std::vector<std::pair<std::string, ShutdownComponentOutcome>>{
                               {"runner", ShutdownComponentOutcome::forced_kill}}));
  (void)wait_or_kill_child_process(child, flags, "runner", budget, true, issues);
  EXPECT_EQ(issues.size(), 1u) << "no second forced-kill record";
}

TEST(ShutdownHelpers, IssueRecordsAndSummaryHaveTheirLevelsAndTexts) {
  testing::TestLog log;
  const ShutdownBudget budget = ShutdownBudget::starting_now();
  ShutdownIssueLog issues(budget);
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
  EXPECT_EQ(records[0].find("fields"), nullptr);

  EXPECT_EQ(shutdown_summary_message(budget, 0, budget.started_at + 3999ms),
            "phase=cooperative; elapsed_ms=3999; events=0");
  EXPECT_EQ(shutdown_summary_message(budget, 2, budget.started_at + 4000ms), "phase=forced; elapsed_ms=4000; events=2");
}

// ---- the ordered shutdown ----------------------------------------------------------

struct FakeCapture : CaptureStreamHandle {
  explicit FakeCapture(CollectorRelease outcome) : outcome(outcome) {}
  CollectorRelease release(MonotonicTime) override { return outcome; }
  CollectorRelease outcome;
};

struct FakeRecording : ActiveRecording {
  FakeRecording(std::atomic<int>& stopped, CollectorRelease outcome) : stopped(stopped), outcome(outcome) {}
  std::unique_ptr<CaptureStreamHandle> stop_capture_and_release() override {
    ++stopped;
    return std::make_unique<FakeCapture>(outcome);
  }
  std::atomic<int>& stopped;
  CollectorRelease outcome;
};

// A worker thread that ends on request, or never when told to ignore it.
struct FakeProcessing : ProcessingWorker {
  struct Flags {
    std::atomic<bool> stop{false}, released{false};
  };
  explicit FakeProcessing(bool ignores_stop) : flags(std::make_shared<Flags>()) {
    thread = *NamedThread::spawn("voxmerin-processing", [flags = flags, ignores_stop] {
      while (!flags->stop || (ignores_stop && !flags->released)) std::this_thread::sleep_for(1ms);
    });
  }
  ~FakeProcessing() override {
    flags->released = true;
    if (thread.joinable()) (void)thread.join();
  }
  void request_stop() override { flags->stop = true; }
  void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) override {
    join_thread_with_deadline(thread, "processing_worker", budget, issues);
  }
  std::shared_ptr<Flags> flags;
  NamedThread thread;
};

struct FakeRunner : ModelRunnerWorker {
  Result<Receiver<model_runner::ModelRunnerFailure>, std::string> take_failure_receiver() override {
    return Err(std::string("unused"));
  }
  void request_shutdown(const ShutdownBudget&, ShutdownIssueLog&) override { order.push_back("request"); }
  void await_cleanup(const ShutdownBudget&, ShutdownIssueLog& issues) override {
    order.push_back("await");
    issues.record("model_runner_worker", ShutdownComponentOutcome::forced_kill, "child required forced termination");
  }
  Result<void, std::string> stop_for_update(std::chrono::milliseconds) override { return Ok{}; }
  std::vector<std::string> order;
};

class DesktopShutdownTest : public ::testing::Test {
 protected:
  DesktopShutdownTest() {
    runner = std::make_shared<FakeRunner>();
    AppStateDeps deps;
    deps.log = log.log;
    deps.model_runner = runner;
    deps.request_ui_sync = [this] { ++syncs; };
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_unique<AppState>(std::move(deps));
  }

  std::string summary() {
    auto messages = log.messages_of("desktop_shutdown_completed");
    return messages.empty() ? std::string() : messages.back();
  }

  testing::TestLog log;
  std::shared_ptr<FakeRunner> runner;
  std::atomic<int> syncs{0};
  std::unique_ptr<AppState> state;
};

TEST_F(DesktopShutdownTest, IdleShutdownIsCooperativeAndLeavesTheStateClosed) {
  state->install_processing_worker(std::make_unique<FakeProcessing>(false));
  shutdown_desktop_components(*state, {}, true);
  EXPECT_TRUE(state->shutdown_requested);
  auto v = state->view();
  EXPECT_TRUE(v.shutting_down);
  EXPECT_EQ(v.phase_index, 0);
  EXPECT_EQ(runner->order, (std::vector<std::string>{"request", "await"}));
  EXPECT_GT(syncs, 0);
  EXPECT_EQ(log.records_of("desktop_shutdown_component").size(), 1u) << "the runner's own issue";
  EXPECT_TRUE(summary().starts_with("phase=cooperative; elapsed_ms=")) << summary();
  EXPECT_TRUE(summary().ends_with("; events=1")) << summary();
  EXPECT_FALSE(state->try_claim_idle_dictation()) << "no new work after the shutdown";
}

TEST_F(DesktopShutdownTest, RecordingIsStoppedAndItsCollectorReleased) {
  std::atomic<int> stopped{0};
  {
    auto lock = state->lock();
    state->record().phase = PhaseRecording{std::make_unique<FakeRecording>(stopped, CollectorRelease::panicked), 2};
    state->record().pending_jobs = 3;
  }
  shutdown_desktop_components(*state, {}, false);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(state->view().phase_index, 0);
  EXPECT_EQ(state->view().pending_jobs, 0u);
  EXPECT_EQ(syncs, 0) << "notify false requests no synchronisation";
  auto messages = log.messages_of("desktop_shutdown_component");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("component=recording_collector; outcome=panic"), std::string::npos) << messages[0];
}

TEST_F(DesktopShutdownTest, StuckWorkAndAStopWithoutWorkerRunIntoTheHardDeadline) {
  state->install_processing_worker(std::make_unique<FakeProcessing>(true));
  {
    auto lock = state->lock();
    state->record().phase = PhaseStopping{};
  }
  // A stop in progress whose worker never registers.
  (void)state->install_recording_tracker(nullptr, 1);
  std::string hotkey_error = "listener cleanup failed";
  ShutdownParticipants participants;
  participants.take_active_hotkey_listener = [&] { return std::optional<std::string>(hotkey_error); };
  const auto started = std::chrono::steady_clock::now();
  shutdown_desktop_components(*state, participants, true, budget_started(4500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::vector<std::string> components;
  for (auto& m : log.messages_of("desktop_shutdown_component")) components.push_back(m.substr(0, m.find(';')));
  EXPECT_EQ(components, (std::vector<std::string>{"component=hotkey_listener", "component=recording_stop",
                                                  "component=processing_worker", "component=model_runner_worker"}));
  auto messages = log.messages_of("desktop_shutdown_component");
  EXPECT_NE(messages[1].find("recording stop worker was not registered before the shutdown deadline"),
            std::string::npos);
  EXPECT_NE(messages[2].find("outcome=timeout"), std::string::npos);
  EXPECT_TRUE(summary().starts_with("phase=forced")) << summary();
  EXPECT_TRUE(summary().ends_with("; events=4")) << summary();
}

TEST_F(DesktopShutdownTest, StoppingWithoutTrackerIsAnError) {
  {
    auto lock = state->lock();
    state->record().phase = PhaseStopping{};
  }
  shutdown_desktop_components(*state, {}, true);
  auto messages = log.messages_of("desktop_shutdown_component");
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0].substr(messages[0].find("detail=")),
            "detail=session entered shutdown while a recording stop had no tracker");
}

TEST_F(DesktopShutdownTest, RegisteredStopWorkerIsJoined) {
  std::atomic<bool> joined{false};
  auto job = state->install_recording_tracker(nullptr, 1);
  job.tracker->register_worker(*NamedThread::spawn("voxmerin-recording-stop", [&] {
    std::this_thread::sleep_for(20ms);
    joined = true;
  }));
  shutdown_desktop_components(*state, {}, true);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(summary().ends_with("; events=1")) << "only the runner's own issue";
}

}  // namespace
}  // namespace voxmerin::app_core
