#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "test_log.hpp"
#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin::app_core {
namespace {

using voxmerin::testing::eventually;

struct FakeRecording : ActiveRecording {
  explicit FakeRecording(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeRecording() override {
    if (destroyed_) ++*destroyed_;
  }
  std::unique_ptr<CaptureStreamHandle> stop_capture_and_release() override { return nullptr; }
  std::atomic<int>* destroyed_;
};

struct FakeSlot : PreparedMicrophoneSlot {
  void invalidate(std::string_view reason) override { reasons.emplace_back(reason); }
  bool wait_settled(std::chrono::milliseconds) override { return settles; }
  bool reconfigure(std::optional<std::string>, bool) override { return false; }
  std::vector<std::string> reasons;
  bool settles = true;
};

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    slot = std::make_shared<FakeSlot>();
    AppStateDeps deps;
    deps.log = log.log;
    deps.prepared_microphone = slot;
    deps.request_ui_sync = [this] { ++syncs; };
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_unique<AppState>(std::move(deps));
  }

  void set_phase(RecordingPhase phase) {
    auto lock = state->lock();
    state->record().phase = std::move(phase);
  }

  testing::TestLog log;
  std::shared_ptr<FakeSlot> slot;
  std::atomic<int> syncs{0};
  std::unique_ptr<AppState> state;
};

TEST_F(AppStateTest, RacingIdleClaimsLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    AppState fresh(AppStateDeps{log.log, nullptr, nullptr, nullptr, {}, {}, {}, [](const char*) {
                                  return std::optional<std::string>();
                                }});
    std::atomic<int> winners{0};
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
    EXPECT_EQ(fresh.view().revision, 1u);
  }
}

TEST_F(AppStateTest, IdleClaimIsRefusedByEveryBusyCondition) {
  struct Case {
    const char* name;
    std::function<void(DictationRecord&)> make_busy;
  } cases[] = {
      {"recording", [](DictationRecord& r) { r.phase = PhaseStopping{}; }},
      {"pending job", [](DictationRecord& r) { r.pending_jobs = 1; }},
      {"claimed", [](DictationRecord& r) { r.text_output_claimed = true; }},
      {"selection", [](DictationRecord& r) { r.text_selection_active = true; }},
      {"shutdown", [](DictationRecord& r) { r.shutting_down = true; }},
      {"update gate", [](DictationRecord& r) { r.update_gate_closed = true; }},
  };
  for (auto& c : cases) {
    AppState fresh(AppStateDeps{log.log, nullptr, nullptr, nullptr, {}, {}, {}, [](const char*) {
                                  return std::optional<std::string>();
                                }});
    {
      auto lock = fresh.lock();
      c.make_busy(fresh.record());
    }
    const auto before = fresh.view().revision;
    EXPECT_FALSE(fresh.try_claim_idle_dictation()) << c.name;
    EXPECT_EQ(fresh.view().revision, before) << c.name;
  }
}

TEST_F(AppStateTest, JobClaimWaitsForIdleAndGivesUpAtShutdown) {
  {
    auto lock = state->lock();
    state->record().pending_jobs = 1;
    state->record().phase = PhaseRecording{std::make_unique<FakeRecording>(), 7};
  }
  std::atomic<int> claimed{-1};
  std::thread worker([&] { claimed = state->claim_text_output_for_job() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(claimed, -1) << "must wait while a recording runs";
  set_phase(PhaseIdle{});
  state->notify_recording_state_changed();
  ASSERT_TRUE(eventually([&] { return claimed != -1; }));
  worker.join();
  EXPECT_EQ(claimed, 1);
  EXPECT_TRUE(state->view().text_output_claimed);

  // A second job waits for the first one's release; the shutdown ends the wait.
  std::atomic<int> second{-1};
  std::thread worker2([&] { second = state->claim_text_output_for_job() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(second, -1);
  {
    auto lock = state->lock();
    state->record().shutting_down = true;
  }
  state->state_condition().notify_all();
  ASSERT_TRUE(eventually([&] { return second != -1; }));
  worker2.join();
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(state->claim_text_output_for_job()) << "no wait once shutting down";
}

TEST_F(AppStateTest, TextOutputCycleKeepsDeliveryFlagUntilTheLastJobFinishes) {
  {
    auto lock = state->lock();
    state->record().pending_jobs = 2;
  }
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
  state->record_recording_job_finished(3);
  EXPECT_EQ(state->view().pending_jobs, 0u) << "never below zero";
  EXPECT_EQ(log.messages_of("recording_job_finished").back(), "job_id=3; queue_depth=0");
  // Marks without a claim change nothing.
  const auto revision = state->view().revision;
  state->mark_ai_processing_started();
  state->mark_text_delivery_started();
  EXPECT_EQ(state->view().revision, revision);
}

TEST_F(AppStateTest, StopRequestsAreDecidedByPhase) {
  const RecordingRequest request{std::nullopt, "hotkey"};
  set_phase(PhaseStarting{5, false, false});
  EXPECT_FALSE(state->decide_recording_stop_request(request));
  EXPECT_FALSE(state->decide_recording_stop_request(request));
  auto v = state->view();
  EXPECT_EQ(v.phase_index, 1);
  EXPECT_TRUE(v.stop_requested);

  set_phase(PhaseIdle{});
  EXPECT_FALSE(state->decide_recording_stop_request(request));

  set_phase(PhaseRecording{std::make_unique<FakeRecording>(), 9});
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
  EXPECT_EQ(decisions, (std::vector<std::string>{"deferred", "ignored", "ignored", "accepted", "ignored"}));
  EXPECT_EQ(log.records_of("recording_stop_requested").size(), 5u);
  EXPECT_EQ(log.records_of("recording_stop_decided")[3].find("fields")->find("recording_id")->as_u64(), 9u);
}

TEST_F(AppStateTest, DropDiscardsTheRecordingAndReturnsToIdle) {
  std::atomic<int> destroyed{0};
  set_phase(PhaseRecording{std::make_unique<FakeRecording>(&destroyed), 3});
  auto job = state->decide_recording_stop_request({std::nullopt, "tray"});
  ASSERT_TRUE(job);
  auto tracker = job->tracker;
  state->drop_active_recording(std::move(*job));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(state->view().phase_index, 0);
  EXPECT_EQ(tracker->state(), RecordingStopTracker::State::finished);
  EXPECT_EQ(state->take_recording_stop_tracker(), nullptr) << "released";
  EXPECT_EQ(log.records_of("recording_stop_finished").size(), 1u);
}

TEST_F(AppStateTest, ReleasingAnOlderTrackerKeepsTheNewerOne) {
  auto first = state->install_recording_tracker(std::make_unique<FakeRecording>(), 1);
  auto second = state->install_recording_tracker(std::make_unique<FakeRecording>(), 2);
  state->release_recording_tracker(first.tracker);
  EXPECT_EQ(state->take_recording_stop_tracker(), second.tracker);
}

TEST_F(AppStateTest, RevisionAndIdsSaturate) {
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  {
    auto lock = state->lock();
    state->record().revision = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_TRUE(state->try_claim_idle_dictation());
  state->release_text_output_slot();
  EXPECT_EQ(state->view().revision, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(AppStateTest, WidgetSnapshotFollowsTheStatusTable) {
  struct Case {
    std::function<void(DictationRecord&)> set;
    WidgetStatus status;
    std::optional<std::uint64_t> stream;
  } cases[] = {
      {[](DictationRecord&) {}, WidgetStatus::Hidden, std::nullopt},
      {[](DictationRecord& r) { r.pending_jobs = 1; }, WidgetStatus::Recognizing, std::nullopt},
      {[](DictationRecord& r) {
         r.pending_jobs = 1;
         r.ai_processing = true;
       },
       WidgetStatus::AiProcessing, std::nullopt},
      {[](DictationRecord& r) {
         r.pending_jobs = 1;
         r.ai_processing = true;
         r.text_delivery_started = true;
       },
       WidgetStatus::Hidden, std::nullopt},
      {[](DictationRecord& r) { r.phase = PhaseStarting{4, false, false}; }, WidgetStatus::Preparing, std::nullopt},
      {[](DictationRecord& r) { r.phase = PhaseRecording{nullptr, 4}; }, WidgetStatus::Listening, 4},
      {[](DictationRecord& r) { r.phase = PhaseStopping{}; }, WidgetStatus::Recognizing, std::nullopt},
  };
  for (auto& c : cases) {
    DictationRecord record;
    record.revision = 12;
    c.set(record);
    const WidgetSnapshot s = AppState::snapshot_of(record);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.audioLevelStreamId, c.stream);
    EXPECT_EQ(s.revision, 12u);
  }
}

TEST_F(AppStateTest, AnIdleSnapshotForgetsTheLastLevel) {
  state->store_widget_audio_level({1, 4, 0.5f, true, 100});
  state->set_widget_audio_stream_binding(WidgetAudioStreamBinding{4, 1, {}});
  set_phase(PhaseRecording{nullptr, 4});
  auto recording = state->read_widget_snapshot();
  ASSERT_TRUE(recording.latestAudioLevel);
  EXPECT_EQ(recording.latestAudioLevel->sequence, 1u);

  set_phase(PhaseIdle{});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel);
  EXPECT_FALSE(state->widget_audio_stream_binding());
  set_phase(PhaseRecording{nullptr, 5});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel) << "no sample of the new stream yet";
  state->store_widget_audio_level({2, 4, 0.5f, true, 100});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel) << "a sample of another stream";
}

TEST_F(AppStateTest, WidgetRevisionsOnlyGoForward) {
  EXPECT_TRUE(state->claim_widget_revision(3));
  EXPECT_TRUE(state->claim_widget_revision(3)) << "equal is not stale";
  EXPECT_FALSE(state->claim_widget_revision(2));
  EXPECT_TRUE(state->claim_widget_revision(4));
}

TEST_F(AppStateTest, QuiescingForAnUpdateNamesWhereTheTimeRanOut) {
  auto quiet = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(0));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "timed out before the microphone could stop");
  EXPECT_EQ(slot->reasons, (std::vector<std::string>{"update_gate"}));
  EXPECT_EQ(log.messages_of("prepared_microphone_invalidated"), (std::vector<std::string>{"reason=update_gate"}));

  {
    auto lock = state->lock();
    state->record().pending_jobs = 1;
  }
  auto busy = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(20));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "timed out while waiting for desktop work to stop");

  {
    auto lock = state->lock();
    state->record().pending_jobs = 0;
  }
  slot->settles = false;
  auto mic = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(200));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "timed out while waiting for the microphone to stop");
  slot->settles = true;
  EXPECT_TRUE(state->quiesce_desktop_work_for_update(std::chrono::milliseconds(200))) << "no model runner to stop";
}

TEST_F(AppStateTest, FileWorkerSlotOperationsNeedAWorker) {
  auto notified = state->notify_file_processing_worker();
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error(), "file processing worker is unavailable");
  EXPECT_FALSE(state->stop_file_processing_for_update(std::chrono::milliseconds(1)));
  bool direct = false;
  auto cleared = state->clear_file_tasks_through_worker([&]() -> Result<FilesSnapshot, std::string> {
    direct = true;
    return FilesSnapshot{};
  });
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(direct) << "without a worker the store is changed directly";
}

// Three words, trimmed and in any letter case, turn the switch; any other
// value is off with one warning saying what is accepted.
TEST(WidgetAudioDebugFlag, AcceptsOnlyItsThreeWords) {
  constexpr const char* kAccepted = "accepted_values=false,true,1; default=false";
  constexpr const char* kNotUnicode = "value_is_not_unicode; default=false";
  struct Case {
    std::optional<std::string> value;
    bool on;
    const char* warning;
  } cases[] = {{std::nullopt, false, nullptr},  {"1", true, nullptr},        {"true", true, nullptr},
               {" TRUE\t", true, nullptr},      {"False", false, nullptr},   {"false", false, nullptr},
               {"yes", false, kAccepted},        {"", false, kAccepted},      {"0", false, kAccepted},
               {"on", false, kAccepted},         {"1 1", false, kAccepted},   {"tr\xff", false, kNotUnicode}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::TestLog log;
    EXPECT_EQ(read_widget_audio_debug_flag(log.log, [&](const char*) { return c.value; }), c.on);
    const auto warnings = log.messages_of("widget_audio_debug_flag_invalid");
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], c.warning);
      EXPECT_EQ(log.records_of("widget_audio_debug_flag_invalid")[0].find("level")->as_string(), "warning");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(WidgetRecords, SnapshotAndSampleKeepTheirKeyOrder) {
  WidgetSnapshot idle{3, WidgetStatus::Hidden, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_widget_snapshot(idle),
            R"({"revision":3,"status":"hidden","audioLevelStreamId":null,"latestAudioLevel":null})");
  WidgetSnapshot listening{4, WidgetStatus::AiProcessing, 2,
                           WidgetAudioLevelSample{7, 2, std::numeric_limits<float>::quiet_NaN(), true, 99}};
  EXPECT_EQ(serialize_widget_snapshot(listening),
            R"({"revision":4,"status":"ai-processing","audioLevelStreamId":2,"latestAudioLevel":)"
            R"({"sequence":7,"streamId":2,"barLevel":null,"voiceActive":true,"emittedAtMs":99}})");
}

}  // namespace
}  // namespace voxmerin::app_core
