/*
 * Drives a DesktopUiSync by hand and checks what reaches the menu, the widget, the pages and the
 * log. The usual path is an edit of the dictation record, a request that posts a task to the fake
 * surface's queue, and run_all, which runs the queue on the test's own thread. Effects are then
 * read from the surface's fields and outcomes from the log. The closing table checks the menu rule
 * on bare records, without surface or queue.
 */
#include <gtest/gtest.h>

#include <deque>

#include "voxmerin/testing/test_log.hpp"
#include "ui_sync.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"

namespace voxmerin::app_core {
namespace {

using recording::DictationRecord;
using recording::PhaseRecording;
using recording::PhaseStarting;

// A main thread the test runs by hand.
struct FakeSurface : UiSyncSurface {
  // Queues the task instead of running it, so a test can look at the state between request and
  // apply. With loop_gone set the task is dropped and the caller gets the error.
  Result<void, std::string> post_to_main(std::function<void()> task) override {
    if (loop_gone) return Err(std::string("event loop is gone"));
    tasks.push_back(std::move(task));
    return Ok{};
  }
  std::shared_ptr<AppState> app_state() override { return state; }
  void emit_home_changed() override { ++home_events; }
  bool show_widget() override { return widget_setting; }
  Result<void, core::WindowError> set_menu_item_enabled(const std::string& item, bool enabled) override {
    if (item == kStartRecordingItem && start_fails) return Err(core::WindowError::shell("start broken"));
    menu[item] = enabled;
    return Ok{};
  }
  Result<void, core::WindowError> present_widget(const WidgetSnapshot& snapshot) override {
    if (widget_fails) return Err(core::WindowError::of(core::WindowErrorKind::widget_missing));
    presented.push_back(snapshot);
    return Ok{};
  }
  void run_all() {
    while (!tasks.empty()) {
      // Taken off the queue before it runs, so a task may post another one, which this loop then
      // runs too.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }

  std::shared_ptr<AppState> state;
  std::deque<std::function<void()>> tasks;
  std::map<std::string, bool> menu;
  std::vector<WidgetSnapshot> presented;
  bool widget_setting = true, start_fails = false, widget_fails = false, loop_gone = false;
  int home_events = 0;
};

class UiSyncTest : public ::testing::Test {
 protected:
  // sync takes log and surface, so both are declared before it. surface.state is still null at
  // that moment and is filled in the body, before a test can make a request.
  UiSyncTest() : sync(log.log, surface) {
    AppStateDeps deps;
    deps.core = std::make_shared<voxmerin::testing::FakeCoreServices>();
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    surface.state = std::make_shared<AppState>(std::move(deps));
  }

  void set_record(const std::function<void(DictationRecord&)>& change) {
    recording::testing::DictationRecordAccess::edit(surface.state->dictation(), change);
  }

  std::vector<std::string> finished_outcomes() {
    std::vector<std::string> out;
    for (auto& r : log.records_of("desktop_ui_sync_finished")) {
      out.push_back(r.find("fields")->find("outcome")->as_string());
    }
    return out;
  }

  voxmerin::testing::TestLog log;
  FakeSurface surface;
  DesktopUiSync sync;
};

TEST_F(UiSyncTest, RequestsRunOnTheMainThreadAndBothApply) {
  EXPECT_EQ(sync.next_request_id(), 1u);
  sync.request();
  // Two requests at one revision are not merged: each queues its own task, hence two home events,
  // two outcomes and two applying records.
  sync.request();
  EXPECT_EQ(surface.home_events, 0) << "nothing before the main thread runs";
  surface.run_all();
  EXPECT_EQ(surface.home_events, 2);
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"applied", "applied"})) << "equal revisions are not stale";
  EXPECT_EQ(surface.menu[kStartRecordingItem], true);
  EXPECT_EQ(surface.menu[kStopRecordingItem], false);

  auto requested = log.records_of("desktop_ui_sync_requested");
  ASSERT_EQ(requested.size(), 2u);
  const json::Value& fields = *requested[0].find("fields");
  EXPECT_EQ(fields.find("ui_request_id")->as_u64(), 1u);
  // At request time no revision or waiting time is known yet; both are written as null rather than
  // left out, and the seven fields counted below include them.
  EXPECT_TRUE(fields.find("revision")->is_null());
  EXPECT_TRUE(fields.find("queue_wait_ms")->is_null());
  EXPECT_EQ(fields.as_object().size(), 7u);
  auto finished_records = log.records_of("desktop_ui_sync_finished");
  const json::Value& finished = *finished_records[0].find("fields");
  EXPECT_EQ(finished.find("widget_status")->as_string(), "hidden");
  EXPECT_TRUE(finished.find("duration_ms")->is_u64());
  EXPECT_EQ(log.records_of("desktop_ui_sync_applying").size(), 2u);
}

TEST_F(UiSyncTest, HiddenWidgetSettingStillEnablesStopWhileRecording) {
  surface.widget_setting = false;
  set_record([](DictationRecord& r) {
    r.phase = PhaseRecording{nullptr, 6};
    r.revision = 9;
  });
  sync.request();
  surface.run_all();
  EXPECT_EQ(surface.menu[kStopRecordingItem], true);
  EXPECT_EQ(surface.menu[kStartRecordingItem], false);
  ASSERT_EQ(surface.presented.size(), 1u);
  // With the setting off the widget is still called once, with a Hidden snapshot carrying revision
  // 9, while the menu follows the recording phase.
  EXPECT_EQ(surface.presented[0], (WidgetSnapshot{9, WidgetStatus::Hidden, std::nullopt, std::nullopt}));
  EXPECT_EQ(log.records_of("desktop_ui_sync_finished")[0].find("fields")->find("recording_id")->as_u64(), 6u);
}

TEST_F(UiSyncTest, OlderRevisionNeverReachesTheWidget) {
  set_record([](DictationRecord& r) { r.revision = 5; });
  sync.request();
  surface.run_all();
  // Sets the revision back by hand, 4 after 5 was applied. Only a lower revision is stale; an
  // equal one applies, as the first test shows.
  set_record([](DictationRecord& r) { r.revision = 4; });
  sync.request();
  surface.run_all();
  EXPECT_EQ(surface.presented.size(), 1u);
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"applied", "stale"}));
}

TEST_F(UiSyncTest, MenuAndWidgetFailuresAreJoinedAndTheRestStillRuns) {
  surface.start_fails = true;
  surface.widget_fails = true;
  sync.request();
  surface.run_all();
  EXPECT_EQ(surface.menu.count(kStopRecordingItem), 1u) << "the stop item is still set";
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"failed"}));
  auto failures = log.messages_of("desktop_ui_sync_apply_failed");
  // Two steps failed, the start item and the widget, but their texts are joined with a semicolon
  // into one message, so there is one failure record and one failed outcome.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "start menu: start broken; widget window is unavailable");
}

TEST_F(UiSyncTest, PagesRefreshOnlyOnceAJobHasReleasedTheTextOutput) {
  // A job claims the output and starts its delivery: the widget and the
  // menu follow, the pages wait.
  set_record([](DictationRecord& r) {
    r.pending_jobs = 1;
    r.text_output_claimed = true;
    r.text_delivery_started = true;
    r.revision = 3;
  });
  sync.request();
  sync.request();
  surface.run_all();
  EXPECT_EQ(surface.home_events, 0);
  ASSERT_EQ(surface.presented.size(), 2u);
  EXPECT_EQ(surface.presented[0].status, WidgetStatus::Hidden);
  EXPECT_EQ(surface.menu[kStartRecordingItem], false);
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"applied", "applied"}));

  // The release, with the synchronisation it requests in the program.
  surface.state->dictation().release_text_output_slot();
  sync.request();
  surface.run_all();
  // One event, not three: the two requests held back earlier are not made up for afterwards.
  EXPECT_EQ(surface.home_events, 1);
}

// The stop is requested before the synchronisation, which then leaves the surface alone and logs a
// null revision, yet still writes one finished record, so the request can be followed to its end
// in the log.
TEST_F(UiSyncTest, AfterTheShutdownNothingIsTouched) {
  surface.state->program_stop().request();
  sync.request();
  surface.run_all();
  EXPECT_TRUE(surface.menu.empty());
  EXPECT_TRUE(surface.presented.empty());
  EXPECT_EQ(surface.home_events, 0);
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"shutdown"}));
  EXPECT_TRUE(log.records_of("desktop_ui_sync_finished")[0].find("fields")->find("revision")->is_null());
}

TEST_F(UiSyncTest, FailedDispatchIsLoggedAndReported) {
  surface.loop_gone = true;
  // run_all is not called here: with the post refused, request itself has to write the finished
  // record and the error.
  sync.request();
  EXPECT_EQ(finished_outcomes(), (std::vector<std::string>{"dispatch_failed"}));
  EXPECT_EQ(log.messages_of("desktop_ui_sync_dispatch_failed"), (std::vector<std::string>{"event loop is gone"}));
}

TEST(MenuTable, FollowsTheDictationRecord) {
  struct Case {
    std::function<void(DictationRecord&)> set;
    // The pair is start, then stop: an idle record gives {true, false}, a running recording
    // {false, true}.
    MenuEnablement expected;
  } cases[] = {
      {[](DictationRecord&) {}, {true, false}},
      {[](DictationRecord& r) { r.pending_jobs = 1; }, {false, false}},
      {[](DictationRecord& r) { r.text_selection_active = true; }, {false, false}},
      {[](DictationRecord& r) {
         r.phase = PhaseRecording{nullptr, 1};
       },
       {false, true}},
      {[](DictationRecord& r) {
         r.phase = PhaseRecording{nullptr, 1};
         // An installing gate takes stop away even though the recording phase alone would allow
         // it.
         r.update_gate = core::RecordingUpdateGate::installing;
       },
       {false, false}},
      // A required update lets the running recording be stopped, and no other start.
      {[](DictationRecord& r) {
         r.phase = PhaseRecording{nullptr, 1};
         r.update_gate = core::RecordingUpdateGate::required;
       },
       {false, true}},
      {[](DictationRecord& r) { r.update_gate = core::RecordingUpdateGate::required; }, {false, false}},
      {[](DictationRecord& r) { r.phase = PhaseStarting{}; }, {false, false}},
      {[](DictationRecord& r) { r.program_stop.request(); }, {false, false}},
  };
  for (auto& c : cases) {
    // A fresh record for each case, since a change such as program_stop.request() must not carry
    // over into the next one.
    DictationRecord record;
    c.set(record);
    EXPECT_EQ(menu_enablement_of(record), c.expected);
  }
}

}  // namespace
}  // namespace voxmerin::app_core
