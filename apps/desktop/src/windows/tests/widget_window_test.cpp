/*
 * Checks the widget's placement and text rules, its startup with retries, its showing and hiding,
 * and the live audio level, all on fake windows and hand-run timers. The fixtures build on one
 * another: a started widget carries the runtime, and that carries the audio feed, so they share
 * one display and one set of labels. Delayed work moves only when a test runs a named timer and
 * then the shell's posted tasks. That lets a test look at the state before and after a delay.
 */
#include "voxmerin/windows/widget_window.hpp"

#include <gtest/gtest.h>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/windows/fake_windows.hpp"
#include "window_parts_test.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/windows/widget_audio.hpp"
#include "voxmerin/windows/widget_runtime.hpp"

namespace voxmerin::windows {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::FakeWindowShell;
using testing::FakeWindowsHost;
using testing::ManualTimers;

// Positions are logical pixels, so the work area is divided by the scale before centring. At scale
// 2.0, 2560x1400 becomes 1280x700, and the centre 640 less half the width, 166, gives x 474, while
// 700 less 142 gives y 558.
TEST(WidgetRules, TheWidgetIsCentredAboveTheWorkAreasBottom) {
  EXPECT_EQ(widget_position_in_work_area(Monitor{{0, 0, 1920, 1040}, 1.0}, kWidgetHeight), (LogicalPoint{794, 898}));
  EXPECT_EQ(widget_position_in_work_area(Monitor{{0, 0, 2560, 1400}, 2.0}, kWidgetHeight), (LogicalPoint{474, 558}));
  // The monitor's own origin is added: 1920 + 960 - 166 = 2714. The taller error form starts 72
  // higher than the normal one, 826 against 898, so it grows upwards and its bottom edge stays
  // put.
  EXPECT_EQ(widget_position_in_work_area(Monitor{{1920, 0, 1920, 1040}, 1.0}, kWidgetErrorHeight),
            (LogicalPoint{2714, 826}));
}

// A text of 4096 characters passes unchanged, while a longer one keeps 4080 characters and gets
// the marker, so the result stays within the limit.
TEST(WidgetRules, LongDetailLinesAreCutAtACharacterBoundary) {
  EXPECT_EQ(limit_detail_text(std::string(4096, 'a')), std::string(4096, 'a'));
  const std::string cut = limit_detail_text(std::string(5000, 'a'));
  EXPECT_EQ(cut, std::string(4080, 'a') + "… [обрезано]");
  std::string cyrillic;
  for (int i = 0; i < 5000; ++i) cyrillic += "ж";
  const std::string kept = limit_detail_text(cyrillic);
  // Each letter here takes two bytes in UTF-8, so 4080 kept letters are 8160 bytes. A limit
  // counted in bytes would keep fewer letters and fail this check.
  EXPECT_EQ(kept.size(), 4080 * 2 + std::string("… [обрезано]").size());
}

class WidgetStartupTest : public WindowPartsTest {
 protected:
  // Counts the calls of the callback handed to the widget. It is declared before the widget
  // because that callback writes to it.
  int audio_clears = 0;
  std::shared_ptr<WidgetWindows> widget = std::make_shared<WidgetWindows>(display, [this] { ++audio_clears; });
  // One entry per completion, with the failure flag first. An empty list means that the startup is
  // still waiting or was dropped.
  std::vector<std::pair<bool, WidgetReport>> finished;

  void start() {
    widget->run_widget_startup([this](bool failed, WidgetReport report) { finished.emplace_back(failed, report); });
  }
  // Reads the first completion, so a test must first assert that there is one; at(0) throws on an
  // empty list.
  const StartupContext& context() { return *finished.at(0).second.diagnostic.startup; }
};

TEST_F(WidgetStartupTest, TheFirstAttemptBuildsTheHiddenClickThroughWidget) {
  start();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].first);
  EXPECT_EQ(context().outcome, StartupOutcome::Succeeded);
  ASSERT_EQ(context().attempts.size(), 1u);
  EXPECT_EQ(context().attempts[0].stage, AttemptStage::Ready);
  EXPECT_EQ(context().attempts[0].cleanup, CleanupState::NotNeeded);
  EXPECT_EQ(widget->labels()->live_label(), "widget");
  FakeWindow* window = shell->window("widget");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->position, (LogicalPoint{794, 898}));
  // The mask keeps just the three wanted bits, so other style bits may be set without failing the
  // test.
  EXPECT_EQ(window->style & (kStyleNoActivate | kStyleTransparent | kStyleToolWindow),
            kStyleNoActivate | kStyleTransparent | kStyleToolWindow);
  EXPECT_EQ(window->style & kStyleAppWindow, 0u);
}

TEST_F(WidgetStartupTest, ABuildFailureIsRecoveredByTheNextAttempt) {
  // The fake shell refuses this label alone, so the second attempt, under another label, can
  // succeed.
  shell->failing_builds = {"widget"};
  start();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].first);
  EXPECT_EQ(context().outcome, StartupOutcome::Recovered);
  ASSERT_EQ(context().attempts.size(), 2u);
  EXPECT_EQ(context().attempts[0].stage, AttemptStage::WebviewBuild);
  EXPECT_EQ(widget->labels()->live_label(), "widget-retry");
  EXPECT_FALSE(finished[0].second.diagnostic.causes.empty()) << "the first attempt's causes";
}

TEST_F(WidgetStartupTest, AFailedStyleStepWaitsForTheWindowToGoBeforeTheNextAttempt) {
  shell->refuse_style_writes = true;
  start();
  EXPECT_TRUE(finished.empty()) << "waiting for the failed window's clean-up";
  // The window is already gone from the shell here, yet the startup has not moved on: it learns of
  // that only when the clean-up timer runs.
  EXPECT_EQ(shell->window("widget"), nullptr);
  // Style writes must work again before the timer runs, because the next attempt sets its styles
  // too and would fail in the same way.
  shell->refuse_style_writes = false;
  timers->run("widget-cleanup");
  shell->run_posted();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].first);
  EXPECT_EQ(context().attempts[0].stage, AttemptStage::NativeStyles);
  EXPECT_EQ(context().attempts[0].cleanup, CleanupState::Destroyed);
  EXPECT_EQ(widget->labels()->live_label(), "widget-retry");
  EXPECT_EQ(audio_clears, 1);
}

TEST_F(WidgetStartupTest, ThreeFailedAttemptsEndTheStartWithAFatalReport) {
  // These are the labels of the three attempts in order, so refusing them all leaves no further
  // attempt.
  shell->failing_builds = {"widget", "widget-retry", "widget-opaque"};
  start();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].first);
  EXPECT_EQ(context().outcome, StartupOutcome::Fatal);
  EXPECT_EQ(context().attempts.size(), 3u);
  EXPECT_EQ(widget->labels()->live_label(), std::nullopt);
}

TEST_F(WidgetStartupTest, WithoutAMonitorNoAttemptRuns) {
  shell->primary.reset();
  start();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].first);
  // A fatal end with no attempts tells a missing monitor apart from three failed builds, which
  // leave three entries.
  EXPECT_TRUE(context().attempts.empty());
  EXPECT_EQ(finished[0].second.local_details, "primary monitor is unavailable");
  EXPECT_TRUE(shell->windows.empty());
}

TEST_F(WidgetStartupTest, AnExitWhileACleanUpIsAwaitedDropsTheCompletion) {
  shell->refuse_style_writes = true;
  start();
  widget->release_widget_startup_on_exit();
  // The timers and posted tasks are still run after the release, so that a completion that was
  // only late, not dropped, would show up in the list.
  timers->run();
  shell->run_posted();
  EXPECT_TRUE(finished.empty());
}

// ---- the runtime ----------------------------------------------------------------------------------

class WidgetRuntimeTest : public WidgetStartupTest {
 protected:
  // A failed assertion here keeps the test body from running, so the runtime tests can rely on a
  // finished startup.
  void SetUp() override {
    start();
    ASSERT_EQ(finished.size(), 1u);
  }
  // Built with the fixture, before SetUp starts the widget. It holds the shared labels rather than
  // a label's text, and so finds the live window later.
  std::shared_ptr<WidgetRuntime> runtime = std::make_shared<WidgetRuntime>(display, widget->labels());
  WidgetSnapshot snapshot(std::uint64_t revision, WidgetStatus status) {
    WidgetSnapshot s;
    s.revision = revision;
    s.status = status;
    return s;
  }
};

TEST_F(WidgetRuntimeTest, AVisibleStateShowsTheWidgetAndAHiddenOneHidesItLater) {
  ASSERT_TRUE(runtime->present_widget_status(snapshot(1, WidgetStatus::Listening)));
  FakeWindow* window = shell->window("widget");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->ignores_cursor);
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::widget_state).size(), 1u);
  // Hiding takes two steps: the timer's body runs first, then the task posted to the shell. Until
  // both have run the window stays visible.
  ASSERT_TRUE(runtime->present_widget_status(snapshot(2, WidgetStatus::Hidden)));
  EXPECT_TRUE(window->visible) << "hidden only after the delay";
  timers->run("voxmerin-widget-hide");
  shell->run_posted();
  EXPECT_FALSE(window->visible);
}

TEST_F(WidgetRuntimeTest, ANewerVisibleStateCancelsAPendingHide) {
  ASSERT_TRUE(runtime->present_widget_status(snapshot(1, WidgetStatus::Listening)));
  ASSERT_TRUE(runtime->present_widget_status(snapshot(2, WidgetStatus::Hidden)));
  ASSERT_TRUE(runtime->present_widget_status(snapshot(3, WidgetStatus::Recognizing)));
  // The result of the run is not checked, so the test holds whether the old timer was dropped or
  // its body runs and finds a newer state.
  timers->run("voxmerin-widget-hide");
  shell->run_posted();
  EXPECT_TRUE(shell->window("widget")->visible);
}

TEST_F(WidgetRuntimeTest, TheErrorFormTakesTheMouseOnlyForTheLiveWidget) {
  // A call for another window's label succeeds but changes nothing.
  ASSERT_TRUE(runtime->set_widget_error_mode("main", true));
  EXPECT_FALSE(runtime->error_mode());
  ASSERT_TRUE(runtime->set_widget_error_mode("widget", true));
  FakeWindow* window = shell->window("widget");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->ignores_cursor);
  timers->run("voxmerin-window-repaint");  // the one-pixel repaint nudge is undone
  shell->run_posted();
  // The height is compared only after the repaint timer, since until then it may be one pixel off.
  EXPECT_EQ(window->height, kWidgetErrorHeight);
  ASSERT_TRUE(runtime->set_widget_error_mode("widget", false));
  // No snapshot was presented in this test, so leaving the error form hides the window at once,
  // without the delayed hide.
  EXPECT_FALSE(window->visible) << "nothing to show while idle";
  EXPECT_TRUE(window->ignores_cursor);
}

// ---- the live level -------------------------------------------------------------------------------

class WidgetAudioFeedTest : public WidgetRuntimeTest {
 protected:
  std::shared_ptr<WidgetAudioFeed> feed = std::make_shared<WidgetAudioFeed>(display, widget->labels());
  std::vector<json::Value> sent;
  bool channel_open = true;

  // Returns the registration's id, or 0 when the label is refused. The callback's false stands for
  // a page that no longer takes messages.
  std::uint64_t register_channel(std::string_view label) {
    return feed->add_widget_audio_level_channel(label, [this](std::string json) {
      if (!channel_open) return false;
      sent.push_back(*json::parse(json));
      return true;
    });
  }
};

TEST_F(WidgetAudioFeedTest, EachReadingBecomesANumberedSampleOnThePagesChannel) {
  EXPECT_EQ(register_channel("main"), 0u) << "only the widget's page may register";
  ASSERT_NE(register_channel("widget"), 0u);
  host->active_stream = 7;
  auto [readings, receiver] = make_channel<LevelReading>(16);
  // Three readings fit into the 16 places, so none is refused. Voice is active above 0.3, which
  // gives false, true, true.
  for (float level : {0.1f, 0.5f, 0.9f})
    ASSERT_EQ(readings.try_send(LevelReading{level, 0, level > 0.3f}), TrySend::Sent);
  feed->start_widget_audio_level_thread(true, 7, std::move(receiver));
  { auto closing = std::move(readings); }  // the capture ends: the stream closes
  // The feed's body runs here, on the test's own thread. The readings are queued and the sender is
  // closed by now, so the body can drain them and return.
  ASSERT_TRUE(timers->run("voxmerin-widget-levels"));
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Sequence numbers start at 1, so the sample at index 0 carries 1 and the last carries 3.
    EXPECT_EQ(sent[i].find("sequence")->as_u64(), i + 1);
    EXPECT_EQ(sent[i].find("streamId")->as_u64(), 7u);
  }
  EXPECT_TRUE(sent[2].find("voiceActive")->as_bool());
  ASSERT_EQ(host->stored_levels.size(), 3u);
  EXPECT_FLOAT_EQ(host->stored_levels.back().barLevel, 0.9f);
}

TEST_F(WidgetAudioFeedTest, AClosedChannelFallsBackToThePageGlobalAndAnotherStreamStopsTheFeed) {
  ASSERT_NE(register_channel("widget"), 0u);
  host->active_stream = 7;
  channel_open = false;
  // False means that the feed goes on: a broken channel does not end it, because the sample still
  // goes out by script.
  EXPECT_FALSE(feed->feed_widget_audio_level(7, LevelReading{0.4f, 0, true}));
  EXPECT_EQ(feed->registration_id(), std::nullopt) << "the broken channel is dropped";
  ASSERT_FALSE(shell->scripts.empty());
  // The arguments are sequence 1, stream 7, level 0.4 and active voice. The pattern stops after
  // the comma because the argument that follows is not compared.
  EXPECT_NE(shell->scripts.back().second.find("__VOXMERIN_WIDGET_AUDIO_LEVEL__\"](1,7,0.4,true,"), std::string::npos)
      << shell->scripts.back().second;
  // True tells the feed to stop. Stream 8 is not the host's active stream 7, so this reading ends
  // it.
  EXPECT_TRUE(feed->feed_widget_audio_level(8, LevelReading{0.4f, 0, true})) << "a reading of an old stream";
}

}  // namespace
}  // namespace voxmerin::windows
