/*
 * Runs the real stop list over an AppState assembled from fakes and judges it by the log. Each
 * component that does not end cleanly adds a desktop_shutdown_component record, and one
 * desktop_shutdown_completed summary gives the phase and the number of events. Tests put the
 * dictation record or the workers into a chosen state, call shut_down, and read the records back
 * in order. The fake model runner always reports one issue, so even a smooth shutdown counts one
 * event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_shutdown.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/testing/test_log.hpp"

namespace voxmerin::app_core {
namespace {

using namespace std::chrono_literals;

// A budget that began `ago` earlier: the deadlines come that much sooner.
core::ShutdownBudget budget_started(std::chrono::milliseconds ago) {
  // Moving the start back uses up part of the budget, so deadline tests need not wait for all of
  // it.
  return core::ShutdownBudget::starting_at(std::chrono::steady_clock::now() - ago);
}

using recording::PhaseRecording;
using recording::PhaseStopping;

// ---- the ordered shutdown ----------------------------------------------------------

struct FakeCapture : recording::CaptureStreamHandle {
  explicit FakeCapture(recording::CollectorRelease outcome) : outcome(outcome) {}
  // Ignores the deadline and returns the prepared outcome at once, so a test picks the collector's
  // fate without any waiting.
  recording::CollectorRelease release(MonotonicTime) override { return outcome; }
  recording::CollectorRelease outcome;
};

struct FakeRecording : recording::ActiveRecording {
  FakeRecording(std::atomic<int>& stopped, recording::CollectorRelease outcome) : stopped(stopped), outcome(outcome) {}
  std::unique_ptr<recording::CaptureStreamHandle> stop_capture_and_release() override {
    ++stopped;
    return std::make_unique<FakeCapture>(outcome);
  }
  // Refers to the test's own counter, because the recording is moved into the dictation record and
  // is out of the test's reach afterwards.
  std::atomic<int>& stopped;
  recording::CollectorRelease outcome;
};

// A worker thread that ends on request, or never when told to ignore it.
struct FakeProcessing : core::ProcessingWorker {
  // Shared with the thread, which holds its own pointer, so the loop can still read the flags if
  // it outlives this object.
  struct Flags {
    std::atomic<bool> stop{false}, released{false};
  };
  Result<void, core::ProcessingWorkerError> enqueue_recognition_job(std::uint64_t, core::RecognitionJob) override {
    return Ok{};
  }
  explicit FakeProcessing(bool ignores_stop) : flags(std::make_shared<Flags>()) {
    // The loop ends once stop is set; a worker that ignores stop also needs released, which only
    // the destructor sets. During the shutdown such a worker therefore looks stuck.
    thread = *NamedThread::spawn("voxmerin-processing", [flags = flags, ignores_stop] {
      while (!flags->stop || (ignores_stop && !flags->released)) std::this_thread::sleep_for(1ms);
    });
  }
  ~FakeProcessing() override {
    // Lets a stuck worker finish at last, so the join below can return after a test that ran into
    // the deadline.
    flags->released = true;
    if (thread.joinable()) (void)thread.join();
  }
  void request_stop() override { flags->stop = true; }
  void join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues) override {
    join_thread_with_deadline(thread, "processing_worker", budget, issues);
  }
  std::shared_ptr<Flags> flags;
  NamedThread thread;
};

struct FakeRunner : core::ModelRunnerControl {
  // Reports the receiver as already taken, so no failure channel has to be provided.
  Result<Receiver<core::ModelRunnerFailure>, core::ModelRunnerControlError> take_failure_receiver() override {
    return Err(core::ModelRunnerControlError{core::ModelRunnerControlErrorKind::receiver_taken});
  }
  void request_shutdown(const core::ShutdownBudget&, core::ShutdownIssueLog&) override { order.push_back("request"); }
  void await_cleanup(const core::ShutdownBudget&, core::ShutdownIssueLog& issues) override {
    order.push_back("await");
    // Recorded on every shutdown and after the other components, which is why the runner is last
    // in the expected lists.
    issues.record("model_runner_worker", core::ShutdownComponentOutcome::forced_kill,
                  "child required forced termination");
  }
  Result<void, core::ModelRunnerControlError> stop_for_update(std::chrono::milliseconds) override { return Ok{}; }
  std::vector<std::string> order;
};

class DesktopShutdownTest : public ::testing::Test {
 protected:
  DesktopShutdownTest() {
    runner = std::make_shared<FakeRunner>();
    AppStateDeps deps;
    deps.core = std::make_shared<voxmerin::testing::FakeCoreServices>();
    deps.model_runner = runner;
    deps.request_ui_sync = [this] { ++syncs; };
    // Answers every lookup with nothing, so the results do not depend on the environment of the
    // machine running the tests.
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_unique<AppState>(std::move(deps));
    // A bare pointer: state is declared before components and so outlives it.
    components.state = state.get();
    components.log = log.log;
  }

  // Edits the record directly, which lets a test start from a phase without running a real
  // recording.
  void set_record(const std::function<void(recording::DictationRecord&)>& change) {
    recording::testing::DictationRecordAccess::edit(state->dictation(), change);
  }

  // The default budget is created anew at each call, so its deadlines count from the moment of the
  // shutdown.
  void shut_down(bool notify, const core::ShutdownBudget& budget = core::ShutdownBudget::starting_now()) {
    run_stop_stage(StopStage::shutdown, components, notify, budget);
  }

  // Empty until the shutdown has logged its summary; the stop list test uses this to tell what
  // runs before it and what after.
  std::string summary() {
    auto messages = log.messages_of("desktop_shutdown_completed");
    return messages.empty() ? std::string() : messages.back();
  }

  voxmerin::testing::TestLog log;
  std::shared_ptr<FakeRunner> runner;
  std::atomic<int> syncs{0};
  std::unique_ptr<AppState> state;
  DesktopComponents components;
};

TEST_F(DesktopShutdownTest, IdleShutdownIsCooperativeAndLeavesTheStateClosed) {
  state->workers().install_processing_worker(std::make_unique<FakeProcessing>(false));
  shut_down(true);
  EXPECT_TRUE(state->program_stop().is_requested());
  auto v = state->dictation().view();
  EXPECT_TRUE(v.program_stopping);
  // Index 0 is the idle phase, the one the recording test below must also return to.
  EXPECT_EQ(v.phase_index, 0);
  EXPECT_EQ(runner->order, (std::vector<std::string>{"request", "await"}));
  EXPECT_GT(syncs, 0);
  EXPECT_EQ(log.records_of("desktop_shutdown_component").size(), 1u) << "the runner's own issue";
  EXPECT_TRUE(summary().starts_with("phase=cooperative; elapsed_ms=")) << summary();
  EXPECT_TRUE(summary().ends_with("; events=1")) << summary();
  EXPECT_FALSE(state->dictation().try_claim_idle_dictation()) << "no new work after the shutdown";
}

TEST_F(DesktopShutdownTest, RecordingIsStoppedAndItsCollectorReleased) {
  std::atomic<int> stopped{0};
  set_record([&](recording::DictationRecord& r) {
    // The fake reports a panicked collector, which must show up in the log as outcome=panic.
    r.phase = PhaseRecording{std::make_unique<FakeRecording>(stopped, recording::CollectorRelease::panicked), 2};
    r.pending_jobs = 3;
  });
  shut_down(false);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(state->dictation().view().phase_index, 0);
  // The three pending jobs set above are dropped, not left for a worker that will not run.
  EXPECT_EQ(state->dictation().view().pending_jobs, 0u);
  EXPECT_EQ(syncs, 0) << "notify false requests no synchronisation";
  auto messages = log.messages_of("desktop_shutdown_component");
  // The collector's record comes first, followed by the runner's usual one.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("component=recording_collector; outcome=panic"), std::string::npos) << messages[0];
}

// Combines three failures: a hotkey listener that reports an error, a recording stop whose worker
// is never registered, and a processing worker that ignores the stop request. Each must be logged
// without keeping the later steps from running.
TEST_F(DesktopShutdownTest, StuckWorkAndAStopWithoutWorkerRunIntoTheHardDeadline) {
  state->workers().install_processing_worker(std::make_unique<FakeProcessing>(true));
  set_record([](recording::DictationRecord& r) { r.phase = PhaseStopping{}; });
  // A stop in progress whose worker never registers.
  (void)state->dictation().install_recording_tracker(nullptr, 1);
  std::string hotkey_error = "listener cleanup failed";
  components.take_active_hotkey_listener = [&] { return std::optional<std::string>(hotkey_error); };
  const auto started = std::chrono::steady_clock::now();
  // With 4.5 s of the budget already gone, the waits run out quickly; the limit of 2 s below shows
  // that they share one budget instead of each starting afresh.
  shut_down(true, budget_started(4500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::vector<std::string> components;
  // Keeps only the part before the first semicolon: "component=recording_stop; outcome=..."
  // becomes "component=recording_stop".
  for (auto& m : log.messages_of("desktop_shutdown_component")) components.push_back(m.substr(0, m.find(';')));
  EXPECT_EQ(components, (std::vector<std::string>{"component=hotkey_listener", "component=recording_stop",
                                                  "component=processing_worker", "component=model_runner_worker"}));
  auto messages = log.messages_of("desktop_shutdown_component");
  EXPECT_NE(messages[1].find("recording stop worker was not registered before the shutdown deadline"),
            std::string::npos);
  EXPECT_NE(messages[2].find("outcome=timeout"), std::string::npos);
  EXPECT_TRUE(summary().starts_with("phase=forced")) << summary();
  // The three failures plus the runner's own issue.
  EXPECT_TRUE(summary().ends_with("; events=4")) << summary();
}

TEST_F(DesktopShutdownTest, StoppingWithoutTrackerIsAnError) {
  // Sets the phase alone. Unlike the deadline test, no tracker is installed, so there is nothing
  // to wait on and the inconsistency itself is reported.
  set_record([](recording::DictationRecord& r) { r.phase = PhaseStopping{}; });
  shut_down(true);
  auto messages = log.messages_of("desktop_shutdown_component");
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0].substr(messages[0].find("detail=")),
            "detail=session entered shutdown while a recording stop had no tracker");
}

TEST_F(DesktopShutdownTest, RegisteredStopWorkerIsJoined) {
  std::atomic<bool> joined{false};
  auto job = state->dictation().install_recording_tracker(nullptr, 1);
  // The flag is set only after a 20 ms sleep, so it can be true after shut_down only if the
  // shutdown waited for this thread.
  job.tracker->register_worker(*NamedThread::spawn("voxmerin-recording-stop", [&] {
    std::this_thread::sleep_for(20ms);
    joined = true;
  }));
  shut_down(true);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(summary().ends_with("; events=1")) << "only the runner's own issue";
}

// The one stop list reaches every component: the ordered shutdown, then the
// hotkey runtime's threads and the update task after its summary; after the
// event loop the windows, the error details watcher, the notice thread and
// the control socket. Each stage runs only its own steps.
TEST_F(DesktopShutdownTest, TheStopListReachesEveryComponentInItsStage) {
  std::vector<std::string> order;
  // Only stop leaves a trace, since the test is about when the stop list calls it.
  struct Updates : core::AppUpdateService {
    explicit Updates(std::vector<std::string>& order) : order(order) {}
    void spawn_update_task() override {}
    void stop() override { order.push_back("update_service"); }
    bool installing() const override { return false; }
    std::vector<std::string>& order;
  } updates(order);
  components.update_service = &updates;
  components.take_active_hotkey_listener = [&] {
    order.push_back("hotkey_listener");
    return std::optional<std::string>();
  };
  components.stop_hotkey_runtime = [&](MonotonicTime) {
    // A call made too early records a different name, so the comparison below fails with a text
    // that says why.
    order.push_back(summary().empty() ? "hotkey_runtime before the summary" : "hotkey_runtime");
  };
  // The body returns at once, but a finished thread stays joinable until someone joins it, so
  // joinable() shows whether a stage has done so.
  std::optional<NamedThread> notices = *NamedThread::spawn("voxmerin-model-runner-failures", [] {});
  components.failure_notices = &notices;
  components.close_control_socket = [&] { order.push_back("control_socket"); };

  shut_down(true);
  EXPECT_EQ(order, (std::vector<std::string>{"hotkey_listener", "hotkey_runtime", "update_service"}));
  EXPECT_TRUE(notices->joinable()) << "the notice thread ends after the loop";

  // Cleared so that the next comparison also proves that the second stage repeats none of the
  // first stage's steps.
  order.clear();
  run_stop_stage(StopStage::after_loop, components);
  EXPECT_EQ(order, (std::vector<std::string>{"control_socket"}));
  EXPECT_FALSE(notices->joinable());
  EXPECT_EQ(log.records_of("desktop_shutdown_completed").size(), 1u) << "the summary belongs to the shutdown";
}

}  // namespace
}  // namespace voxmerin::app_core
