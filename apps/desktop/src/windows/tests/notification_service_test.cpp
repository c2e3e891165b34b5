/*
 * Checks the notification rules as plain functions, then the whole service against a fake shell,
 * fake host and hand-driven timers. A notice goes from a request to posted work that prepares a
 * hidden window, then to the page's ready report that shows it, and ends through a closing and a
 * hidden state. Nothing moves by itself here: posted work runs when a test calls run_posted, and
 * time passes when a test changes the clock or runs a timer. Page calls carry the notice id and
 * generation, and many also a window label, so that late or foreign calls can be told from current
 * ones.
 */
#include "voxmerin/windows/notification_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/windows/fake_windows.hpp"
#include "window_parts_test.hpp"

namespace voxmerin::windows {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::FakeWindowShell;
using testing::FakeWindowsHost;
using testing::ManualTimers;

// ---- the rules ------------------------------------------------------------------------------------

TEST(NotificationRules, DurationsAndHeightsAreHeldWithinTheirLimits) {
  // With no duration asked for, the notice gets 7 s. Asked durations are clamped to 5 s to 30 s,
  // so 3000 ms becomes 5000 ms and 45000 ms becomes 30000 ms, while 12500 ms passes unchanged.
  EXPECT_EQ(notification_display_duration(std::nullopt), 7000ms);
  EXPECT_EQ(notification_display_duration(3000ms), 5000ms);
  EXPECT_EQ(notification_display_duration(45000ms), 30000ms);
  EXPECT_EQ(notification_display_duration(12500ms), 12500ms);
  EXPECT_EQ(notification_display_duration(30000ms), 30000ms);
  // Heights are rounded to whole units and held within 96 to 360. A value that is not finite is
  // replaced by 144 rather than clamped, which is why infinity gives 144 and not 360.
  for (auto [in, out] : std::vector<std::pair<double, double>>{{20, 96},
                                                               {1000, 360},
                                                               {120.5, 121},
                                                               {150.4, 150},
                                                               {std::nan(""), 144},
                                                               {std::numeric_limits<double>::infinity(), 144}}) {
    EXPECT_EQ(notification_content_height(in), out) << in;
  }
}

TEST(NotificationRules, TheWindowSitsInTheWorkAreasBottomRightCorner) {
  // The area is in physical pixels, while content, x and y are logical, so the area has to be
  // divided by the scale before the window size is taken off.
  struct Case {
    WorkArea area;
    double scale, content, x, y;
  };
  // The window measures 392 by the content height plus 32. At scale 1.5, 2560 / 1.5 - 392 =
  // 1314.67 rounds to 1315, and 1400 / 1.5 - 176 = 757.33 rounds to 757. The last case has an area
  // that does not start at zero: 1920 + 1280 - 392 = 2808 and 40 + 984 - 176 = 848.
  for (const Case& c :
       {Case{{0, 0, 1920, 1040}, 1.0, 144, 1528, 864}, Case{{0, 0, 2560, 1400}, 1.5, 144, 1315, 757},
        Case{{0, 0, 2560, 1400}, 1.5, 300, 1315, 601}, Case{{1920, 40, 1280, 984}, 1.0, 144, 2808, 848}}) {
    auto point = notification_position_in_work_area(c.area, c.scale, c.content);
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, (LogicalPoint{c.x, c.y})) << c.area.x << "," << c.scale << "," << c.content;
  }
  // The scale is a divisor, so zero, negative and non-finite values are refused with an error
  // instead of yielding a meaningless position.
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto point = notification_position_in_work_area({0, 0, 1920, 1040}, bad, 144);
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error(), "monitor scale factor must be positive");
  }
}

TEST(NotificationRules, TheSectionRequestTargetsTheEmptyResultSwitchOnlyForTheNoSpeechNotice) {
  // An item without an error has no settings target, and the request then carries an explicit null
  // instead of dropping the key.
  NotificationItem item;
  EXPECT_EQ(section_request_json("settings", notification_settings_target(item)),
            R"({"section":"settings","settingsTarget":null})");
  item.error = AppError{"speech_not_detected", AppErrorKind::Expected, "m", {}, {}, {}};
  EXPECT_EQ(section_request_json("settings", notification_settings_target(item)),
            R"({"section":"settings","settingsTarget":"notify-on-empty-result"})");
  // The error code is compared as a whole: a longer code that merely starts with the known one
  // gets no target.
  item.error->code = "speech_not_detected_x";
  EXPECT_EQ(notification_settings_target(item), std::nullopt);
}

// ---- the service ----------------------------------------------------------------------------------

class NotificationServiceTest : public WindowPartsTest {
 protected:
  // Runs while the fixture is being constructed, before any SetUp, so it uses the display that the
  // base class's construction left behind.
  std::shared_ptr<NotificationService> service =
      std::make_shared<NotificationService>(display, std::make_shared<MainWindow>(display));
  // Outcomes in the order they arrived, each with its notice id. Tests check the size as well as
  // the content, because an outcome must not be reported twice.
  std::vector<std::pair<std::string, NotificationOutcome>> outcomes;

  // The callback captures the fixture itself, so it may be called only while the fixture is alive.
  NotificationOutcomeCallback record() {
    return [this](const std::string& id, NotificationOutcome outcome) { outcomes.emplace_back(id, outcome); };
  }
  // Requests a notice and also runs the work it posted, so on return the window has been prepared
  // or its recovery has played out. A test that needs to act between the request and that work
  // calls show_notification directly.
  std::string show(std::string message = "Готово", std::optional<NotificationAction> action = std::nullopt,
                   bool persistent = false) {
    NotificationRequest request;
    request.message = std::move(message);
    request.action = action;
    request.persistent = persistent;
    std::string id = service->show_notification(request, record());
    shell->run_posted();
    return id;
  }
  // Read afresh for each call, since both a newer notice and a recovery raise the generation; a
  // stored value would make later page calls stale.
  std::uint64_t generation() { return service->notification_snapshot().generation; }
  // The page: reports ready for the notice on screen.
  void page_ready(const std::string& id) {
    // An ASSERT leaves only this helper, not the test that called it. It catches a stale id here,
    // where ready would otherwise be ignored and the failure would surface much later.
    ASSERT_TRUE(service->notification_call_is_current(id, generation(), service->current_label()));
    service->ready(id, generation());
    shell->run_posted();
  }
  // Gives the state most recently sent to the page, as opposed to notification_snapshot, which
  // asks the service directly.
  json::Value last_state() {
    auto payloads = shell->payloads_of(frontend_contract::events::notification_state);
    EXPECT_FALSE(payloads.empty());
    // The expectation above does not stop the function, so an empty list must not reach back();
    // the text "null" is parsed in its place.
    return *json::parse(payloads.empty() ? "null" : payloads.back());
  }
  std::string last_status() { return std::string(last_state().find("status")->as_string()); }
};

TEST_F(NotificationServiceTest, ANoticeIsPreparedHiddenInTheCornerThenShownWhenThePageIsReady) {
  const std::string id = show();
  EXPECT_EQ(id, "notification-1");
  FakeWindow* window = shell->window(kNotificationLabel);
  ASSERT_NE(window, nullptr);
  // Preparing is separate from showing: the window exists at its final place but stays invisible
  // and lets the mouse through until the page has reported ready.
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(window->ignores_cursor);
  EXPECT_EQ(window->build.route, "notification");
  EXPECT_FALSE(window->build.hardware_acceleration) << "painted at once when first shown";
  // The default content height of 144 gives a window height of 176, and a 1920 by 1040 work area
  // gives 1920 - 392 = 1528 and 1040 - 176 = 864.
  EXPECT_EQ(std::vector<std::int32_t>(window->bounds, window->bounds + 4),
            (std::vector<std::int32_t>{1528, 864, 392, 176}));
  json::Value first = last_state();
  EXPECT_EQ(first.find("generation")->as_u64(), 1u);
  EXPECT_EQ(first.find("item")->find("id")->as_string(), "notification-1");
  // The countdown has not begun, because time spent before the window is shown must not count
  // against the notice.
  EXPECT_FALSE(first.find("progressRunning")->as_bool());

  // Another window asking for the snapshot sees nothing.
  EXPECT_EQ(serialize_notification_snapshot(service->notification_snapshot_for_window("main")),
            R"({"revision":0,"generation":0,"status":"hidden","item":null,"totalDurationMs":0,"remainingMs":0,)"
            R"("progressVisible":false,"progressRunning":false})");

  page_ready(id);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->ignores_cursor) << "a shown notice takes the mouse";
  EXPECT_TRUE(last_state().find("progressRunning")->as_bool());
  EXPECT_EQ(last_state().find("totalDurationMs")->as_u64(), 7000u);
  // The shown outcome comes with the ready report; preparing the hidden window reports nothing to
  // the requester.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::make_pair(id, NotificationOutcome::shown));

  // A repeated ready changes nothing: no second countdown, no second outcome.
  const std::size_t states = shell->payloads_of(frontend_contract::events::notification_state).size();
  service->ready(id, generation());
  shell->run_posted();
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::notification_state).size(), states);
  EXPECT_EQ(outcomes.size(), 1u);
  // The ready deadline is not cancelled when the page reports ready. It stays pending and finds
  // itself stale when it fires, so two timers are expected here; a third would mean that the
  // repeated ready had started another countdown.
  EXPECT_EQ(std::count_if(timers->pending.begin(), timers->pending.end(),
                          [](auto& t) { return t.name == "voxmerin-notification-timeout"; }),
            2)
      << "the ready deadline and one countdown";
}

TEST_F(NotificationServiceTest, TheCountdownEndsInClosingAndTheHideThreadFinishesIt) {
  const std::string id = show();
  page_ready(id);
  timers->run("voxmerin-notification-timeout");  // the ready deadline: stale now, then the countdown
  shell->run_posted();
  EXPECT_EQ(last_status(), "closing");
  EXPECT_TRUE(shell->window(kNotificationLabel)->visible) << "the page fades the card out first";
  // Closing starts a separate hide timer, so the window goes away even if the page never reports
  // that its card has faded out.
  ASSERT_TRUE(timers->run("voxmerin-notification-hide"));
  shell->run_posted();
  EXPECT_EQ(last_status(), "hidden");
  EXPECT_FALSE(shell->window(kNotificationLabel)->visible);
  EXPECT_EQ(service->notification_snapshot().item, std::nullopt);
}

// The countdown counts from the page's first painted frame: the time the
// shown window stayed unpainted is given back, once; the countdown that began
// at the showing stands when the report never comes.
TEST_F(NotificationServiceTest, TheCountdownCountsFromTheFirstPaintedFrame) {
  // Kept to measure the whole life of the notice at the end, on the manual clock that running a
  // timer moves forward.
  const MonotonicTime start = timers->clock;
  const std::string id = show();
  page_ready(id);
  timers->clock += 1200ms;  // the window is black until the page paints
  const std::size_t states = shell->payloads_of(frontend_contract::events::notification_state).size();
  service->painted(id, generation());
  shell->run_posted();
  // Exactly one new state is sent, so the page learns that its countdown has been refilled.
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::notification_state).size(), states + 1);
  // Without the refill 7000 - 1200 = 5800 ms would be left.
  EXPECT_EQ(last_state().find("remainingMs")->as_u64(), 7000u);
  service->painted(id, generation());  // once
  shell->run_posted();
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::notification_state).size(), states + 1);
  timers->run("voxmerin-notification-timeout");  // the ready deadline and the countdown from the showing: stale
  shell->run_posted();
  EXPECT_EQ(last_status(), "closing");
  // The countdown from the showing would have ended at 7000 ms. Ending at 8200 ms proves that this
  // older timer fired without closing the notice.
  EXPECT_EQ(timers->clock - start, 1200ms + 7000ms) << "closed 7 s after the first painted frame";
}

TEST_F(NotificationServiceTest, HoverFreezesTheCountdownAndAnOlderTimerHasNoEffect) {
  const std::string id = show();
  page_ready(id);
  // Two of the seven seconds pass before the hover, which leaves 7000 - 2000 = 5000 ms.
  timers->clock += 2s;
  service->hover(id, generation(), true);
  shell->run_posted();
  json::Value paused = last_state();
  EXPECT_FALSE(paused.find("progressRunning")->as_bool());
  EXPECT_EQ(paused.find("remainingMs")->as_u64(), 5000u);
  timers->clock += 10s;
  EXPECT_EQ(service->notification_snapshot().remainingMs, 5000u) << "frozen while hovered";
  // The countdown started at the showing is still pending, since a hover does not remove it. When
  // it fires it must see that it no longer applies and leave the notice visible.
  timers->run("voxmerin-notification-timeout");
  shell->run_posted();
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);

  // Leaving the notice starts a new countdown for the 5000 ms that were left, not for the full
  // duration.
  service->hover(id, generation(), false);
  shell->run_posted();
  EXPECT_TRUE(last_state().find("progressRunning")->as_bool());
  EXPECT_EQ(last_state().find("remainingMs")->as_u64(), 5000u);
  timers->run("voxmerin-notification-timeout");
  shell->run_posted();
  EXPECT_EQ(last_status(), "closing");
}

TEST_F(NotificationServiceTest, APersistentNoticeHasNoCountdownAndIgnoresHover) {
  const std::string id = show("Доступно обновление", std::nullopt, true);
  page_ready(id);
  json::Value state = last_state();
  EXPECT_FALSE(state.find("progressVisible")->as_bool());
  EXPECT_FALSE(state.find("progressRunning")->as_bool());
  const std::size_t states = shell->payloads_of(frontend_contract::events::notification_state).size();
  // With no countdown to freeze, a hover must not even send a state, hence the unchanged count.
  service->hover(id, generation(), true);
  shell->run_posted();
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::notification_state).size(), states);
  // Timers left over from the showing, such as the ready deadline, must not close a persistent
  // notice either.
  timers->run();
  shell->run_posted();
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);
}

TEST_F(NotificationServiceTest, ANewerNoticeReplacesTheOldOneAndReusesItsWindow) {
  const std::string first = show("первое");
  const NativeHandle handle = shell->window(kNotificationLabel)->handle;
  const std::uint64_t old_generation = generation();
  const std::string second = show("второе");
  EXPECT_EQ(second, "notification-2");
  EXPECT_EQ(generation(), 2u);
  // The first notice was never shown, yet its requester still gets a final outcome: being replaced
  // counts as dismissed.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::make_pair(first, NotificationOutcome::dismissed));
  EXPECT_EQ(shell->window(kNotificationLabel)->handle, handle) << "no new window";
  EXPECT_EQ(last_state().find("item")->find("message")->as_string(), "второе");

  // Calls for the replaced notice are stale.
  EXPECT_FALSE(service->notification_call_is_current(first, old_generation, kNotificationLabel));
  // This close has the right window label but an old id and generation. If it were accepted, a
  // late click on the first notice would close the second.
  service->close(first, old_generation, kNotificationLabel);
  // The status is already Visible although the page has not reported ready for the second notice,
  // so this status alone does not mean that the window is on screen.
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);
}

TEST_F(NotificationServiceTest, ThePageClosesAndHidesTheNoticeAndStaleReportsChangeNothing) {
  const std::string id = show();
  page_ready(id);
  const std::uint64_t g = generation();
  // A hidden report counts only once the notice is closing. Accepted earlier, it would remove a
  // notice that is still being read.
  service->hidden(id, g, kNotificationLabel);  // still visible: nothing
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);
  service->close(id, g, "main");  // another window: nothing
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);
  service->close(id, g, kNotificationLabel);
  // A second close, as from a double click, is harmless: the notice simply stays closing.
  service->close(id, g, kNotificationLabel);
  shell->run_posted();
  EXPECT_EQ(last_status(), "closing");
  service->hidden(id, g, kNotificationLabel);
  shell->run_posted();
  EXPECT_EQ(last_status(), "hidden");
  EXPECT_FALSE(shell->window(kNotificationLabel)->visible);
  // The hide thread that follows finds nothing to finish.
  const std::size_t states = shell->payloads_of(frontend_contract::events::notification_state).size();
  // The page finished the hide first, so the timer started by the closing must neither hide again
  // nor send another state.
  timers->run("voxmerin-notification-hide");
  shell->run_posted();
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::notification_state).size(), states);
}

TEST_F(NotificationServiceTest, AFailedWindowMovesTheNoticeToTheNextLabel) {
  // Building a window under this label fails, so the service has to go on to the recovery label
  // within the same run of posted work.
  shell->failing_builds = {kNotificationLabel};
  const std::string id = show();
  EXPECT_EQ(service->current_label(), kNotificationRecoveryLabel);
  ASSERT_NE(shell->window(kNotificationRecoveryLabel), nullptr);
  EXPECT_EQ(generation(), 2u) << "a recovery starts a new generation";
  page_ready(id);
  EXPECT_EQ(core->count_logs("notification_recovered"), 1u);
  // The failed first window is not reported to the requester, who sees just the final shown
  // outcome.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, NotificationOutcome::shown);
}

TEST_F(NotificationServiceTest, AfterThreeFailedWindowsTheNoticeEndsAndIsReportedOnce) {
  // All three labels fail, so there is nowhere left to move the notice.
  shell->failing_builds = {kNotificationLabel, kNotificationRecoveryLabel, kNotificationOpaqueLabel};
  const std::string id = show();
  EXPECT_EQ(service->attempt_count(), 3u);
  EXPECT_EQ(service->notification_snapshot().item, std::nullopt);
  // The three failures lead to one report and one outcome, not to one per attempt.
  ASSERT_EQ(core->reports.size(), 1u);
  EXPECT_EQ(core->reports[0].first, "notification_recovery_failed");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::make_pair(id, NotificationOutcome::failed));
}

TEST_F(NotificationServiceTest, APageThatNeverReportsReadyIsMovedToAnotherWindow) {
  const std::string id = show();
  (void)service->notification_snapshot_for_window(kNotificationLabel);  // the page listens
  // The page began to listen at the moment of the notice, so its time is already up at the first
  // firing. A page that began at 2 s would be given another wait.
  timers->run("voxmerin-notification-timeout");
  shell->run_posted();
  EXPECT_EQ(service->current_label(), kNotificationRecoveryLabel);
  EXPECT_EQ(shell->window(kNotificationLabel), nullptr) << "the failed window is destroyed";
  EXPECT_TRUE(service->notification_call_is_current(id, generation(), kNotificationRecoveryLabel));
}

// A page still loading (a busy computer takes seconds to start one) has 30 s
// from its window's creation to listen, then at least 5 s from then to show
// the notice; only then does the notice move to another window.
TEST_F(NotificationServiceTest, APageStillLoadingHasTheLoadTimeBeforeItsReadyTime) {
  // A script of steps for each case: fire runs the pending timeout, listen moves the clock and
  // asks for the snapshot as a page does, and ready reports ready. The number matters only for
  // listen.
  enum Step { fire, listen, ready };
  struct Case {
    const char* name;
    // A page listening at 2 s is given until 2 + 5 = 7 s. One listening at 20 s keeps the 30 s it
    // already had, as 20 + 5 = 25 is earlier, while one listening at 27 s gets until 27 + 5 = 32
    // s.
    std::vector<std::pair<Step, int>> steps;  // listen: at that second after the notice
    std::optional<std::chrono::seconds> moved_at;
  } cases[] = {{"never listens", {{fire, 0}, {fire, 0}}, 30s},
               {"listens at 2 s", {{listen, 2}, {fire, 0}, {fire, 0}}, 7s},
               {"listens at 20 s", {{fire, 0}, {listen, 20}, {fire, 0}}, 30s},
               {"listens at 27 s", {{fire, 0}, {listen, 27}, {fire, 0}, {fire, 0}}, 32s},
               {"listens at 28 s and shows it", {{fire, 0}, {listen, 28}, {ready, 0}}, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new service with no windows and no timers, or the label, generation and
    // pending deadlines of the case before would leak into it. The clock runs on, so times are
    // measured from asked.
    service = std::make_shared<NotificationService>(display, std::make_shared<MainWindow>(display));
    shell->windows.clear();
    timers->drop();
    const MonotonicTime asked = timers->clock;
    const std::string id = show();
    std::optional<std::chrono::nanoseconds> moved_at;
    for (const auto& [step, second] : c.steps) {
      // Checked before every step, so a move at any firing but the last one fails the case.
      ASSERT_FALSE(moved_at) << "moved too early";
      if (step == fire) {
        ASSERT_TRUE(timers->run("voxmerin-notification-timeout"));
        shell->run_posted();
        // Running the timer has moved the clock to its due time, so the difference is how long the
        // page was really given.
        if (service->current_label() != kNotificationLabel) moved_at = timers->clock - asked;
      } else if (step == listen) {
        timers->clock = asked + std::chrono::seconds(second);
        (void)service->notification_snapshot_for_window(kNotificationLabel);
      } else {
        page_ready(id);
      }
    }
    EXPECT_EQ(moved_at, c.moved_at);
    if (!c.moved_at) {
      EXPECT_TRUE(shell->window(kNotificationLabel)->visible);
    }
  }
}

// The window and its page are made once the program is ready, hidden in the
// corner; the first notice finds them and makes no window of its own.
TEST_F(NotificationServiceTest, ThePreloadedWindowTakesTheFirstNotice) {
  service->preload_window();
  shell->run_posted();
  FakeWindow* window = shell->window(kNotificationLabel);
  ASSERT_NE(window, nullptr);
  const NativeHandle handle = window->handle;
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(window->ignores_cursor);
  // The position matches that of a window made for a notice, so the first notice does not need a
  // window elsewhere.
  EXPECT_EQ(window->build.position, (LogicalPoint{1528, 864}));
  EXPECT_EQ(window->build.route, "notification");
  EXPECT_EQ(serialize_notification_snapshot(service->notification_snapshot_for_window(kNotificationLabel)),
            serialize_notification_snapshot(NotificationSnapshot{}))
      << "the page, listening, sees no notice";
  // The handle checked below shows that a second preload keeps the existing window, and with it
  // the page that is already listening.
  service->preload_window();  // once is enough
  shell->run_posted();
  EXPECT_EQ(shell->window(kNotificationLabel)->handle, handle);

  const std::string id = show();
  EXPECT_EQ(shell->window(kNotificationLabel)->handle, handle);
  // attempt_count counts windows made for a notice, so a preloaded window leaves it at zero.
  EXPECT_EQ(service->attempt_count(), 0u) << "no window was made for the notice";
  page_ready(id);
  EXPECT_TRUE(shell->window(kNotificationLabel)->visible);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second, NotificationOutcome::shown);
}

// A preload that fails leaves no window behind: the first notice makes its
// own, with the recovery of a failed window as usual.
TEST_F(NotificationServiceTest, AFailedPreloadLeavesTheWindowToTheFirstNotice) {
  // The build itself is not made to fail here; the later style change is. The half-prepared window
  // therefore has to be removed again, which the null check below confirms.
  shell->refuse_style_writes = true;
  service->preload_window();
  shell->run_posted();
  EXPECT_EQ(shell->window(kNotificationLabel), nullptr);
  EXPECT_EQ(core->count_logs("notification_window_preload_failed"), 1u);
  shell->refuse_style_writes = false;
  const std::string id = show();
  // The preload that failed does not use up one of the notice's attempts.
  EXPECT_EQ(service->attempt_count(), 1u);
  page_ready(id);
  EXPECT_TRUE(shell->window(kNotificationLabel)->visible);
  EXPECT_TRUE(core->reports.empty());
}

TEST_F(NotificationServiceTest, AMainThreadThatIsGoneEndsTheNotice) {
  // With posting refused no step can ever run, so the notice has to be ended by the request
  // itself. The caller still gets an id, and the outcome arrives under that id.
  shell->refuse_posts = true;
  const std::string id = show();
  EXPECT_EQ(service->notification_snapshot().item, std::nullopt);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::make_pair(id, NotificationOutcome::failed));
}

TEST_F(NotificationServiceTest, ShutdownClearsTheNoticeAtTheNextStep) {
  NotificationRequest request;
  request.message = "x";
  // Called directly instead of through show(), so that shutdown can begin between the request and
  // its first posted step.
  const std::string id = service->show_notification(request, record());
  core->locked([&] { core->shutting = true; });
  shell->run_posted();
  EXPECT_EQ(shell->window(kNotificationLabel), nullptr);
  EXPECT_EQ(service->notification_snapshot().item, std::nullopt);
  ASSERT_EQ(outcomes.size(), 1u);
  // Shutdown ends the notice as dismissed, not as failed: no window was tried and nothing went
  // wrong.
  EXPECT_EQ(outcomes[0], std::make_pair(id, NotificationOutcome::dismissed));
}

// ---- actions --------------------------------------------------------------------------------------

class NotificationActionTest : public NotificationServiceTest {
 protected:
  // The actions that open something need a window labelled "main" to act on; the test of a failing
  // action destroys it again.
  void SetUp() override {
    WindowBuild main;
    main.label = "main";
    ASSERT_TRUE(shell->build(main));
  }
  Result<void, AppError> activate(const std::string& id) {
    return service->activate(id, generation(), kNotificationLabel);
  }
};

TEST_F(NotificationActionTest, OpenSettingsShowsTheMainWindowAsksForTheSectionAndClosesTheNotice) {
  NotificationRequest request;
  request.message = "Речь не распознана";
  // The error code, not the action, chooses the settings target in the section request below.
  request.error = AppError{"speech_not_detected", AppErrorKind::Expected, "m", {}, {}, {}};
  request.action = NotificationAction{NotificationActionKind::openSettings, {}};
  // No outcome callback is passed here: a requester may leave it out.
  const std::string id = service->show_notification(request);
  shell->run_posted();
  page_ready(id);
  ASSERT_TRUE(activate(id));
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::section_requested),
            std::vector<std::string>{R"({"section":"settings","settingsTarget":"notify-on-empty-result"})"});
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Closing);
  // A closing notice is not activated again.
  ASSERT_TRUE(activate(id));
  // The second activation returns success but sends no second request, so a double click does the
  // work once.
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::section_requested).size(), 1u);
}

TEST_F(NotificationActionTest, UpdateAndRestartActionsRunTheirWork) {
  const std::string update =
      show("Доступно обновление", NotificationAction{NotificationActionKind::openAppUpdate, "2026.912.286"});
  page_ready(update);
  ASSERT_TRUE(activate(update));
  EXPECT_EQ(shell->payloads_of(frontend_contract::events::update_dialog_requested),
            std::vector<std::string>{R"({"version":"2026.912.286"})"});
  // The update notice is still closing when this one arrives; the new notice takes over the window
  // and gets its own generation.
  const std::string restart = show("Перезапустите", NotificationAction{NotificationActionKind::restartApp, {}});
  page_ready(restart);
  ASSERT_TRUE(activate(restart));
  EXPECT_EQ(host->restarts, 1);
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Closing);
}

TEST_F(NotificationActionTest, AFailedOrMissingActionIsAnErrorAndTheNoticeStays) {
  const std::string plain = show();
  page_ready(plain);
  // Activating a notice that carries no action is an error for the caller, unlike a stale call,
  // which succeeds and does nothing.
  auto missing = activate(plain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "notification_action_missing");
  EXPECT_EQ(missing.error().kind, AppErrorKind::Unexpected);
  EXPECT_EQ(missing.error().recovery, "Откройте главное окно Voxmerin.");

  // With the main window gone, openMain has nothing to show and fails.
  ASSERT_TRUE(shell->destroy("main"));
  const std::string open = show("x", NotificationAction{NotificationActionKind::openMain, {}});
  page_ready(open);
  auto failed = activate(open);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "notification_action_failed");
  EXPECT_EQ(failed.error().message, "Не удалось выполнить действие уведомления.");
  EXPECT_EQ(failed.error().eventId, "event-2");
  // The notice moves to closing only after its action has succeeded, so after a failure it remains
  // and can be activated again.
  EXPECT_EQ(service->notification_snapshot().status, NotificationWindowStatus::Visible);

  // A call for an older generation or from another window does nothing.
  EXPECT_TRUE(service->activate(open, generation() - 1, kNotificationLabel));
  // The generation is current here and only the label is wrong, so the label is checked on its
  // own.
  EXPECT_TRUE(service->activate(open, generation(), "main"));
}

}  // namespace
}  // namespace voxmerin::windows
