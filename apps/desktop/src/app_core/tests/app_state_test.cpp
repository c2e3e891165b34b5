/*
 * Drives the desktop state object without a recorder, windows or a real microphone. Tests edit the
 * dictation record behind the state and then read what follows from it: the widget snapshot, the
 * audio level shown with it, and whether work can be stopped for an update. The fixture joins fake
 * core services, a capturing log and a fake microphone slot, and hides the real environment. The
 * last test needs no state and calls the flag reader directly with its own lookup function.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app_state.hpp"
#include "ui_sync.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/testing/test_log.hpp"

namespace voxmerin::app_core {
namespace {

using recording::DictationRecord;
using recording::PhaseIdle;
using recording::PhaseRecording;
using recording::PhaseStarting;
using recording::PhaseStopping;

// Stands in for the prepared microphone: it keeps the name of each invalidation reason and answers
// a wait at once from settles, whatever the timeout.
struct FakeSlot : core::PreparedMicrophoneControl {
  void invalidate(core::PreparedMicrophoneInvalidation reason) override {
    reasons.emplace_back(core::prepared_microphone_invalidation_name(reason));
  }
  bool wait_settled(std::chrono::milliseconds) override { return settles; }
  bool reconfigure(std::optional<std::string>, bool) override { return false; }
  std::vector<std::string> reasons;
  bool settles = true;
};

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    slot = std::make_shared<FakeSlot>();
    core->app_log = log.log;
    AppStateDeps deps;
    deps.core = core;
    deps.prepared_microphone = slot;
    deps.request_ui_sync = [this] { ++syncs; };
    // An empty lookup keeps variables set on the developer's machine from changing the results.
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_unique<AppState>(std::move(deps));
  }

  void set_phase(recording::RecordingPhase phase) {
    set_record([&](DictationRecord& r) { r.phase = std::move(phase); });
  }
  // Changes the record behind the state in place. set_phase passes a lambda that refers to its own
  // parameter, so the edit has to be applied before this call returns.
  void set_record(const std::function<void(DictationRecord&)>& change) {
    recording::testing::DictationRecordAccess::edit(state->dictation(), change);
  }

  voxmerin::testing::TestLog log;
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<FakeSlot> slot;
  std::atomic<int> syncs{0};
  // Declared last and so destroyed first, while the members that its callback and fakes refer to
  // still exist.
  std::unique_ptr<AppState> state;
};

TEST_F(AppStateTest, WidgetSnapshotFollowsTheStatusTable) {
  // Pending work shows as Recognizing or AiProcessing until text delivery starts; then the widget
  // hides although a job is still counted. A stream id appears only while recording: the starting
  // phase already carries 4 but reports none. Stopping shows Recognizing even with no pending job.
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
      {[](DictationRecord& r) {
         r.phase = PhaseStarting{4, false, false};
       },
       WidgetStatus::Preparing, std::nullopt},
      {[](DictationRecord& r) {
         r.phase = PhaseRecording{nullptr, 4};
       },
       WidgetStatus::Listening, 4},
      {[](DictationRecord& r) { r.phase = PhaseStopping{}; }, WidgetStatus::Recognizing, std::nullopt},
  };
  for (auto& c : cases) {
    DictationRecord record;
    // An arbitrary non-zero revision, to show that it reaches the snapshot unchanged in each case.
    record.revision = 12;
    c.set(record);
    const WidgetSnapshot s = widget_snapshot_of(record);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.audioLevelStreamId, c.stream);
    EXPECT_EQ(s.revision, 12u);
  }
}

TEST_F(AppStateTest, AnIdleSnapshotForgetsTheLastLevel) {
  // The first number is the sample's sequence and the second its stream. A level is shown only
  // while that same stream is being recorded, so the sample of stream 4 is visible here and gone
  // once the phase is idle.
  state->widget_level().store({1, 4, 0.5f, true, 100});
  set_phase(PhaseRecording{nullptr, 4});
  auto recording = state->read_widget_snapshot();
  ASSERT_TRUE(recording.latestAudioLevel);
  EXPECT_EQ(recording.latestAudioLevel->sequence, 1u);

  set_phase(PhaseIdle{});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel);
  set_phase(PhaseRecording{nullptr, 5});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel) << "no sample of the new stream yet";
  // A newer sample, sequence 2, still belongs to stream 4 while stream 5 is recorded, so being
  // newer isn't enough.
  state->widget_level().store({2, 4, 0.5f, true, 100});
  EXPECT_FALSE(state->read_widget_snapshot().latestAudioLevel) << "a sample of another stream";
}

TEST_F(AppStateTest, WidgetRevisionsOnlyGoForward) {
  // A claim succeeds unless the revision is below the highest one claimed so far: after 3, another
  // 3 passes, 2 is refused and 4 passes.
  EXPECT_TRUE(state->ui_sync().claim_widget_revision(3));
  EXPECT_TRUE(state->ui_sync().claim_widget_revision(3)) << "equal is not stale";
  EXPECT_FALSE(state->ui_sync().claim_widget_revision(2));
  EXPECT_TRUE(state->ui_sync().claim_widget_revision(4));
}

TEST_F(AppStateTest, QuiescingForAnUpdateNamesWhereTheTimeRanOut) {
  // With no time at all the microphone is still told to let go; only the waiting is skipped. That
  // is why the slot and the log each hold one update_gate entry although the call fails.
  auto quiet = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(0));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "timed out before the microphone could stop");
  EXPECT_EQ(slot->reasons, (std::vector<std::string>{"update_gate"}));
  EXPECT_EQ(log.messages_of("prepared_microphone_invalidated"), (std::vector<std::string>{"reason=update_gate"}));

  // Nothing ever finishes this job, so the 20 ms run out while waiting for work, and the message
  // names that stage instead of the microphone.
  set_record([](DictationRecord& r) { r.pending_jobs = 1; });
  auto busy = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(20));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "timed out while waiting for desktop work to stop");

  set_record([](DictationRecord& r) { r.pending_jobs = 0; });
  // With no job left the call reaches the microphone wait, which the fake refuses at once. Each
  // stage has its own message, so a failed update shows what held it up.
  slot->settles = false;
  auto mic = state->quiesce_desktop_work_for_update(std::chrono::milliseconds(200));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "timed out while waiting for the microphone to stop");
  slot->settles = true;
  EXPECT_TRUE(state->quiesce_desktop_work_for_update(std::chrono::milliseconds(200))) << "no model runner to stop";
}

TEST_F(AppStateTest, FileWorkerSlotOperationsNeedAWorker) {
  auto notified = state->workers().notify_file_processing_worker();
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().kind, core::FileWorkerErrorKind::unavailable);
  EXPECT_FALSE(state->workers().stop_file_processing_for_update(std::chrono::milliseconds(1)));
  bool direct = false;
  // The callback sets a local variable by reference, so it has to run before the call returns,
  // which the check below confirms.
  auto cleared = state->workers().clear_file_tasks_through_worker([&]() -> Result<FilesSnapshot, IoError> {
    direct = true;
    return FilesSnapshot{};
  });
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(direct) << "without a worker the store is changed directly";
}

// Three words, trimmed and in any letter case, turn the switch; any other
// value is off with one warning saying what is accepted.
TEST(WidgetAudioDebugFlag, AcceptsOnlyItsThreeWords) {
  // "0" isn't among the accepted words, so it warns although it ends up off just like "false".
  constexpr const char* kAccepted = "accepted_values=false,true,1; default=false";
  constexpr const char* kNotUnicode = "value_is_not_unicode; default=false";
  struct Case {
    // No value means the variable isn't set, which is silent, while an empty string counts as a
    // wrong value and warns. Spaces are cut only at the ends, so "1 1" fails. The byte \xff can't
    // occur in UTF-8 and gets the other warning.
    std::optional<std::string> value;
    bool on;
    const char* warning;
  } cases[] = {{std::nullopt, false, nullptr}, {"1", true, nullptr},      {"true", true, nullptr},
               {" TRUE\t", true, nullptr},     {"False", false, nullptr}, {"false", false, nullptr},
               {"yes", false, kAccepted},      {"", false, kAccepted},    {"0", false, kAccepted},
               {"on", false, kAccepted},       {"1 1", false, kAccepted}, {"tr\xff", false, kNotUnicode}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A new log for each case, so the count of one warning below belongs to that case alone.
    voxmerin::testing::TestLog log;
    voxmerin::testing::FakeCoreServices core;
    core.app_log = log.log;
    EXPECT_EQ(read_widget_audio_debug_flag(core, [&](const char*) { return c.value; }), c.on);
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

}  // namespace
}  // namespace voxmerin::app_core
