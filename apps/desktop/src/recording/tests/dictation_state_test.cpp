// The dictation record's claims and decisions: who may take the text
// output and when, the stop decision by phase, the discard, the trackers and
// the saturating counters.

#include "voxmerin/recording/dictation_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/test_log.hpp"

namespace voxmerin::recording {
namespace {

using voxmerin::testing::eventually;

// Exercises DictationRecordState directly, with fake services and recordings in place of real
// capture. A test usually forces the record into a phase or busy condition through the fixture's
// edit helper, makes a claim or asks for a decision, then checks the returned value against a
// fresh view. The view's revision tells a refused call, which leaves it alone, from one that
// changed the record. Some tests also read the structured log, where the order of records shows
// the order of decisions. Blocking claims run on their own threads and are released by changing
// the record and then waking it.
struct FakeRecording : ActiveRecording {
  // The counter is optional; when given, it must outlive the recording, because the destructor
  // writes to it.
  explicit FakeRecording(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeRecording() override {
    if (destroyed_) ++*destroyed_;
  }
  std::unique_ptr<CaptureStreamHandle> stop_capture_and_release() override { return nullptr; }
  std::atomic<int>* destroyed_;
};

class DictationStateTest : public ::testing::Test {
 protected:
  // The log is attached to the core before the record is built, so whatever the record logs
  // through the core lands where the tests read it.
  DictationStateTest() {
    core->app_log = log.log;
    state = std::make_unique<DictationRecordState>(
        core, [this] { ++syncs; }, program_stop);
  }

  // The lambda captures the phase by reference and moves out of it. This keeps the lambda
  // copyable, as std::function requires, even for a phase that owns a recording through a
  // unique_ptr. The edit must therefore run before this call returns.
  void set_phase(RecordingPhase phase) {
    edit(*state, [&](DictationRecord& r) { r.phase = std::move(phase); });
  }
  // Static and given its record explicitly, so that tests which build their own record can use it
  // as well as those using the fixture's.
  static void edit(DictationRecordState& record, const std::function<void(DictationRecord&)>& change) {
    testing::DictationRecordAccess::edit(record, change);
  }

  voxmerin::testing::TestLog log;
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::atomic<int> syncs{0};
  CancelToken program_stop;
  // Declared last so that it is destroyed first: its callback captures the fixture and increments
  // syncs, which must still exist while the record does.
  std::unique_ptr<DictationRecordState> state;
};

TEST_F(DictationStateTest, RacingIdleClaimsLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    DictationRecordState fresh(core, nullptr, CancelToken());
    std::atomic<int> winners{0};
    // Threads spin on this flag so that all eight are created before any may claim, which makes
    // real overlap likelier. Twenty rounds give a race more chances to show.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (fresh.try_claim_idle_dictation()) ++winners;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    // A new record starts at revision 0 and the single winner moves it to 1; the seven refused
    // claims must add nothing.
    EXPECT_EQ(fresh.view().revision, 1u);
  }
}

TEST_F(DictationStateTest, IdleClaimIsRefusedByEveryBusyCondition) {
  // Each case sets just one condition on a fresh record, so a refusal can only come from that
  // condition.
  struct Case {
    const char* name;
    std::function<void(DictationRecord&)> make_busy;
  } cases[] = {
      {"recording", [](DictationRecord& r) { r.phase = PhaseStopping{}; }},
      {"pending job", [](DictationRecord& r) { r.pending_jobs = 1; }},
      {"claimed", [](DictationRecord& r) { r.text_output_claimed = true; }},
      {"selection", [](DictationRecord& r) { r.text_selection_active = true; }},
      {"program stopping", [](DictationRecord& r) { r.program_stop.request(); }},
      {"required update", [](DictationRecord& r) { r.update_gate = core::RecordingUpdateGate::required; }},
  };
  for (auto& c : cases) {
    DictationRecordState fresh(core, nullptr, CancelToken());
    edit(fresh, c.make_busy);
    // Read after the edit, so that only a change made by the claim itself could alter it.
    const auto before = fresh.view().revision;
    EXPECT_FALSE(fresh.try_claim_idle_dictation()) << c.name;
    EXPECT_EQ(fresh.view().revision, before) << c.name;
  }
}

TEST_F(DictationStateTest, JobClaimWaitsForIdleAndGivesUpAtShutdown) {
  // The pending job stays at 1 throughout. It would refuse an idle claim, but a job's claim has to
  // succeed despite it once the phase is idle.
  edit(*state, [](DictationRecord& r) {
    r.pending_jobs = 1;
    r.phase = PhaseRecording{std::make_unique<FakeRecording>(), 7};
  });
  // -1 means the call has not returned yet, 1 that it got the output and 0 that it was refused.
  std::atomic<int> claimed{-1};
  std::thread worker([&] { claimed = state->claim_text_output_for_job() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(claimed, -1) << "must wait while a recording runs";
  // The phase changes before the notification, so the woken waiter finds the record idle when it
  // checks again.
  set_phase(PhaseIdle{});
  state->notify_changed();
  ASSERT_TRUE(eventually([&] { return claimed != -1; }));
  worker.join();
  EXPECT_EQ(claimed, 1);
  EXPECT_TRUE(state->view().text_output_claimed);

  // A second job waits for the first one's release; the program's stop ends
  // the wait once the stop wakes the record's waiters.
  std::atomic<int> second{-1};
  std::thread worker2([&] { second = state->claim_text_output_for_job() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(second, -1);
  program_stop.request();
  state->wake_waiters();
  ASSERT_TRUE(eventually([&] { return second != -1; }));
  worker2.join();
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(state->claim_text_output_for_job()) << "no wait once the program stops";
}

// The record reads the program's stop: from the moment it is requested, and
// before the shutdown's own hold, nothing new begins and a stop worker's
// recording is not queued.
TEST_F(DictationStateTest, TheProgramStopClosesTheRecordToNewWorkAtOnce) {
  // Starts in the stopping phase, as when a stop worker is about to queue its recording. The
  // refused job place also returns the phase to idle, so the refusals after it are due to the
  // program's stop and not to a busy phase.
  set_phase(PhaseStopping{});
  program_stop.request();
  EXPECT_TRUE(state->program_stopping());
  EXPECT_FALSE(state->claim_recognition_job_place()) << "the recording is discarded";
  EXPECT_EQ(state->view().phase_index, 0);
  EXPECT_FALSE(state->try_claim_idle_dictation());
  EXPECT_FALSE(state->try_begin_text_selection());
  EXPECT_EQ(state->decide_recording_start(nullptr).outcome, RecordingRequestOutcome::ignored);
  EXPECT_EQ(state->view().pending_jobs, 0u);
}

TEST_F(DictationStateTest, TextOutputCycleKeepsDeliveryFlagUntilTheLastJobFinishes) {
  // With two jobs pending, the first finish leaves 1 and keeps the delivery flag; the second
  // reaches 0 and clears it.
  edit(*state, [](DictationRecord& r) { r.pending_jobs = 2; });
  ASSERT_TRUE(state->claim_text_output_for_job());
  state->mark_ai_processing_started();
  state->mark_text_delivery_started();
  auto v = state->view();
  EXPECT_TRUE(v.ai_processing);
  EXPECT_TRUE(v.text_delivery_started);
  state->release_text_output_slot();
  v = state->view();
  EXPECT_FALSE(v.text_output_claimed);
  EXPECT_FALSE(v.ai_processing);
  EXPECT_TRUE(v.text_delivery_started) << "survives the release";
  state->record_recording_job_finished(1);
  EXPECT_TRUE(state->view().text_delivery_started) << "two jobs were pending";
  state->record_recording_job_finished(2);
  EXPECT_FALSE(state->view().text_delivery_started);
  // A finish with nothing pending is still logged, but the count stays at 0 where an unsigned
  // decrement would wrap.
  state->record_recording_job_finished(3);
  EXPECT_EQ(state->view().pending_jobs, 0u) << "never below zero";
  EXPECT_EQ(log.messages_of("recording_job_finished").back(), "job_id=3; queue_depth=0");
  // Marks without a claim change nothing.
  const auto revision = state->view().revision;
  state->mark_ai_processing_started();
  state->mark_text_delivery_started();
  EXPECT_EQ(state->view().revision, revision);
}

TEST_F(DictationStateTest, StopRequestsAreDecidedByPhase) {
  const core::RecordingRequest request{std::nullopt, "hotkey"};
  set_phase(PhaseStarting{5, false, false});
  // During start there is no recording to hand over, so the first request yields no job and is
  // only remembered in the phase. The second finds it already remembered and is ignored.
  EXPECT_FALSE(state->decide_recording_stop_request(request));
  EXPECT_FALSE(state->decide_recording_stop_request(request));
  auto v = state->view();
  EXPECT_EQ(v.phase_index, 1);
  EXPECT_TRUE(v.stop_requested);

  set_phase(PhaseIdle{});
  EXPECT_FALSE(state->decide_recording_stop_request(request));

  set_phase(PhaseRecording{std::make_unique<FakeRecording>(), 9});
  // Accepting moves the recording out of the record into the job and enters the stopping phase, so
  // one recording cannot be handed out twice.
  auto job = state->decide_recording_stop_request(request);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->recording);
  EXPECT_EQ(job->recording_id, 9u);
  EXPECT_EQ(state->view().phase_index, 3);
  EXPECT_FALSE(state->decide_recording_stop_request(request)) << "stopping ignores";

  std::vector<std::string> decisions;
  for (auto& r : log.records_of("recording_stop_decided")) {
    decisions.push_back(r.find("fields")->find("outcome")->as_string());
  }
  // In order: two requests while starting, one while idle, one while recording, one while
  // stopping. Only the fourth is accepted, hence index 3 below.
  EXPECT_EQ(decisions, (std::vector<std::string>{"deferred", "ignored", "ignored", "accepted", "ignored"}));
  EXPECT_EQ(log.records_of("recording_stop_requested").size(), 5u);
  EXPECT_EQ(log.records_of("recording_stop_decided")[3].find("fields")->find("recording_id")->as_u64(), 9u);
}

TEST_F(DictationStateTest, DropDiscardsTheRecordingAndReturnsToIdle) {
  std::atomic<int> destroyed{0};
  set_phase(PhaseRecording{std::make_unique<FakeRecording>(&destroyed), 3});
  auto job = state->decide_recording_stop_request({std::nullopt, "tray"});
  ASSERT_TRUE(job);
  // The tracker is copied out first because the job is moved into the drop on the next line.
  auto tracker = job->tracker;
  state->drop_active_recording(std::move(*job));
  // The recording is already destroyed when the drop returns, not at some later point.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(state->view().phase_index, 0);
  EXPECT_EQ(tracker->state(), RecordingStopTracker::State::finished);
  EXPECT_EQ(state->take_recording_stop_tracker(), nullptr) << "released";
  EXPECT_EQ(log.records_of("recording_stop_finished").size(), 1u);
}

// The hold that finds the gate changed is the hold that changes it: the
// same gate published again decides nothing and changes nothing.
TEST_F(DictationStateTest, TheSameUpdateGateAgainChangesNothing) {
  using Gate = core::RecordingUpdateGate;
  set_phase(PhaseRecording{std::make_unique<FakeRecording>(), 4});
  // Closing the gate during a recording also decides its stop: the caller receives the job in the
  // same result and has to carry it out.
  auto installing = state->set_recording_update_gate(Gate::installing);
  EXPECT_TRUE(installing.gate_changed);
  EXPECT_EQ(installing.stop_request, RecordingRequestOutcome::accepted);
  ASSERT_TRUE(installing.job);
  EXPECT_EQ(installing.job->recording_id, 4u);
  // Each pair holds the gate to publish and whether it differs from the one before; the list
  // starts with a repeat of installing. The recording has already left with the first job, so no
  // step yields another stop request.
  const std::pair<Gate, bool> steps[] = {{Gate::installing, false},
                                         {Gate::required, true},
                                         {Gate::required, false},
                                         {Gate::open, true},
                                         {Gate::open, false}};
  for (const auto& [gate, changes] : steps) {
    const auto before = state->view().revision;
    const auto decision = state->set_recording_update_gate(gate);
    EXPECT_EQ(decision.gate_changed, changes);
    EXPECT_EQ(state->view().revision, changes ? before + 1 : before);
    EXPECT_FALSE(decision.stop_request);
    EXPECT_FALSE(decision.job);
  }
}

TEST_F(DictationStateTest, ReleasingAnOlderTrackerKeepsTheNewerOne) {
  // The second install replaces the first while the first tracker is still unreleased, as when an
  // old recording finishes late. Release must compare trackers and not simply clear the slot.
  auto first = state->install_recording_tracker(std::make_unique<FakeRecording>(), 1);
  auto second = state->install_recording_tracker(std::make_unique<FakeRecording>(), 2);
  state->release_recording_tracker(first.tracker);
  EXPECT_EQ(state->take_recording_stop_tracker(), second.tracker);
}

TEST_F(DictationStateTest, RevisionAndIdsSaturate) {
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
  // Starts at the maximum so that both the claim and the release try to go past it. Plain unsigned
  // addition would give 0 and then 1, making a newer revision look older.
  edit(*state, [](DictationRecord& r) { r.revision = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_TRUE(state->try_claim_idle_dictation());
  state->release_text_output_slot();
  EXPECT_EQ(state->view().revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace voxmerin::recording
