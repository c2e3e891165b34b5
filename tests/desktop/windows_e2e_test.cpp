// The program's small windows under the harness. The notification window: a
// notice appears in the work area's bottom-right corner with its card
// painted, is replaced by a newer one, runs its action when clicked, and
// times out. The widget: a web view that fails at start-up is replaced by
// the next attempt and reported once.

#include <gtest/gtest.h>

#include "http_sink.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/status_notifier.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// What the program does by itself is waited for this long: on a loaded
// machine a window's first paint or a page's start takes seconds.
constexpr auto kGenerous = 60s;

#define VOXMERIN_NEED_DESKTOP_HARNESS()          \
  VOXMERIN_NEED_ENV("DISPLAY");                  \
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS"); \
  VOXMERIN_NEED_ENV("PULSE_SERVER")

// The notice as the current notification window's page sees it (after a
// failed window the notice moves to "notification-recovery", then
// "notification-opaque"), with that window's label; the main window's answer
// (always hidden) when no window holds one.
std::string notice_label = "notification";
std::optional<json::Value> notice(DesktopProcess& app) {
  std::optional<json::Value> hidden;
  for (const char* label : {"notification", "notification-recovery", "notification-opaque"}) {
    auto reply = app.command(label, "get_notification_snapshot", "{}");
    if (!reply || !reply->find("ok") || !reply->find("ok")->as_bool()) continue;
    json::Value value = *reply->find("value");
    if (value.find("status")->as_string() != "hidden") {
      notice_label = label;
      return value;
    }
    hidden = std::move(value);
  }
  return hidden;
}
std::string notice_status(DesktopProcess& app) {
  auto value = notice(app);
  return value ? std::string(value->find("status")->as_string()) : std::string("?");
}
std::string notice_message(DesktopProcess& app) {
  auto value = notice(app);
  if (!value || value->find("item")->is_null()) return {};
  return std::string(value->find("item")->find("message")->as_string());
}

// Waits for the window's place and size to satisfy `where`; the failure
// names the last ones seen.
::testing::AssertionResult settles(Display* display, Window window,
                                   const std::function<bool(const WindowRect&)>& where) {
  WindowRect rect;
  if (eventually([&] { return where(rect = window_rect(display, window)); }, kGenerous))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window stays at " << rect.x << "," << rect.y << " " << rect.width << "x"
                                       << rect.height;
}

constexpr const char* kRecovered =
    "Данные Voxmerin были повреждены, поэтому приложение запустилось с настройками по умолчанию.";
constexpr const char* kHint = "Чтобы снова открыть приложение — нажмите на иконку в трее";

TEST(NotificationWindow, ANoticeShowsInTheCornerRunsItsActionAndANewerOneTimesOut) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  std::filesystem::create_directories(sandbox.data_file().parent_path());
  std::ofstream(sandbox.data_file()) << "{\"settings\": [broken";  // the start-up notice, action "open main"
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", kGenerous)) << "the page reported ready";
  // The pointer rests on the notice (as the page reports it): its countdown
  // pauses while the window is looked at.
  auto value = notice(app);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->find("status")->as_string(), "visible")
      << json::to_compact(*value).value_or("") << read_text_file(sandbox.app_log());
  EXPECT_EQ(value->find("item")->find("message")->as_string(), kRecovered);
  const std::string args = "{\"id\":\"" + std::string(value->find("item")->find("id")->as_string()) +
                           "\",\"generation\":" + std::to_string(value->find("generation")->as_u64()) + "}";
  auto hovered =
      app.command(notice_label, "notification_hover_state", args.substr(0, args.size() - 1) + ",\"hovering\":true}");
  ASSERT_TRUE(hovered && hovered->find("ok")->as_bool());
  EXPECT_TRUE(eventually(
      [&] {
        auto now = notice(app);
        return now && !now->find("progressRunning")->as_bool();
      },
      kGenerous));

  // One small window, its right and bottom edges on the work area's (the
  // harness's screen has no panels), its card painted.
  std::vector<Window> small;
  ASSERT_TRUE(
      eventually([&] { return (small = viewable_windows_of(display, app.pid(), true)).size() == 1; }, kGenerous));
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  EXPECT_TRUE(settles(display, small[0], [&](const WindowRect& r) {
    return r.x + r.width == screen_width && r.y + r.height == screen_height;
  }));
  const WindowRect rect = window_rect(display, small[0]);
  EXPECT_EQ(rect.width, 392);
  EXPECT_GE(rect.height, 96 + 32);
  EXPECT_TRUE(eventually([&] { return distinct_colours(display, rect) >= 20; }, kGenerous))
      << "the notice's card and text are drawn";
  EXPECT_TRUE(viewable_windows_of(display, app.pid()).empty()) << "the notice takes no main window along";

  // A click on the notice runs its action: the main window opens and the notice closes.
  auto activated = app.command(notice_label, "notification_activate", args);
  ASSERT_TRUE(activated && activated->find("ok")->as_bool());
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid()).size() == 1; }, kGenerous));
  EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, kGenerous))
      << "the page faded the card out, or the hide thread finished the closing";

  // Closing the main window shows the tray hint in the same window; it times
  // out after its 5 seconds.
  request_close(display, viewable_windows_of(display, app.pid())[0]);
  // (A page that misses its ready deadline of 5 s moves the notice to a new window first.)
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kHint; }, kGenerous));
  EXPECT_EQ(notice(app)->find("item")->find("id")->as_string(), "notification-2");
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).size() == 1; }, kGenerous));
  // The countdown runs once the page is ready; what it has left then passes
  // before the window goes (a busy machine can only make it go later).
  std::optional<json::Value> counting;
  ASSERT_TRUE(eventually(
      [&] {
        counting = notice(app);
        return counting && counting->find("progressRunning")->as_bool();
      },
      kGenerous));
  const auto counting_at = std::chrono::steady_clock::now();
  const auto remaining = std::chrono::milliseconds(counting->find("remainingMs")->as_u64());
  EXPECT_GT(remaining, 0ms);
  EXPECT_LE(remaining, 5000ms);
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, kGenerous));
  EXPECT_GE(std::chrono::steady_clock::now() - counting_at, remaining - 1s) << "the countdown ran its time";
  EXPECT_EQ(notice_status(app), "hidden");
  XCloseDisplay(display);
}

// A notice asked for while another is on screen replaces it in the same window.
TEST(NotificationWindow, ANewerNoticeReplacesTheOneOnScreen) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  std::filesystem::create_directories(sandbox.data_file().parent_path());
  std::ofstream(sandbox.data_file()) << "{\"settings\": [broken";
  DesktopProcess app(sandbox, {});  // a visible start: the main window is there to close
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  // The widget, drawn once unseen after the start, is no small window on screen any more.
  ASSERT_TRUE(app.wait_for_event("widget_first_frame_prepared", kGenerous)) << app.standard_error();
  std::vector<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = viewable_windows_of(display, app.pid())).size() == 1; }, kGenerous));
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kRecovered; }, kGenerous));
  request_close(display, main[0]);
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kHint; }, kGenerous));
  EXPECT_EQ(notice(app)->find("item")->find("id")->as_string(), "notification-2");
  // The window is hidden while the page takes the new notice, then shown again.
  EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).size() == 1; }, kGenerous));
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(viewable_windows_of(display, app.pid(), true).size(), 1u) << "one notice at a time";
    std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(display);
}

// The error reports about `operation` the program sent to the sink (others,
// such as the harness's missing login manager, are left out).
std::vector<json::Value> reports_of(testing_support::HttpSink& sink, std::string_view operation) {
  std::vector<json::Value> out;
  for (const auto& request : sink.wait_for(1)) {
    auto parsed = json::parse(request.body);
    if (parsed && parsed->find("message") && parsed->find("message")->as_string() == operation) {
      out.push_back(std::move(*parsed));
    }
  }
  return out;
}

// A widget whose first two attempts fail (the first leaves a live window that
// must be gone before the next attempt, the second's web view never starts)
// is created by the third, opaque attempt; the start-up reports it once, and
// the recovered widget shows during a recording in its place and hides
// afterwards. When every attempt fails the start-up ends with its report.
TEST(WidgetWindow, AFailedWidgetIsRecoveredByTheNextAttemptAndReportedOnce) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  FakeWatcher watcher;
  testing_support::HttpSink sink;
  const std::string dsn = "http://public-key@127.0.0.1:" + std::to_string(sink.port()) + "/42";
  DesktopSandbox sandbox;
  DesktopProcess app(
      sandbox, {"--hidden"},
      {{"VOXMERIN_TEST_WINDOW_FAILURES", "widget=native_styles,widget-retry=webview_build"}, {"SENTRY_DSN", dsn}});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();

  // One report: the widget's creation, recovered, with its three attempts.
  std::vector<json::Value> reports;
  ASSERT_TRUE(eventually([&] { return !(reports = reports_of(sink, "widget_create")).empty(); }, kGenerous));
  std::this_thread::sleep_for(1s);  // a second report would follow at once
  reports = reports_of(sink, "widget_create");
  ASSERT_EQ(reports.size(), 1u);
  const json::Value& report = reports[0];
  EXPECT_EQ(report.find("level")->as_string(), "error");
  const json::Value* startup = report.find("extra")->find("diagnostic")->find("startup");
  ASSERT_TRUE(startup) << json::to_compact(report).value_or("");
  EXPECT_EQ(startup->find("outcome")->as_string(), "recovered");
  const json::Array& attempts = startup->find("attempts")->as_array();
  ASSERT_EQ(attempts.size(), 3u) << json::to_compact(*startup).value_or("");
  const struct {
    const char *mode, *result, *stage, *capture, *cleanup;
  } expected[] = {{"transparent", "failed", "native_styles", "no_message", "destroyed"},
                  {"transparent", "failed", "webview_build", "captured", "not_needed"},
                  {"opaque", "success", "ready", "no_message", "not_needed"}};
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempts[i].find("mode")->as_string(), expected[i].mode);
    EXPECT_EQ(attempts[i].find("result")->as_string(), expected[i].result);
    EXPECT_EQ(attempts[i].find("stage")->as_string(), expected[i].stage);
    EXPECT_EQ(attempts[i].find("capture")->as_string(), expected[i].capture);
    EXPECT_EQ(attempts[i].find("cleanup")->as_string(), expected[i].cleanup);
  }
  // The web view's own error record, captured while the second attempt ran.
  auto captured = app.records_of("widget_create_runtime_failed");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].find("message")->as_string(), "web process for `widget-retry` exited at start (test failure)");

  // The recovered widget answers its page's commands; the failed ones are gone.
  auto snapshot = app.command("widget-opaque", "get_widget_snapshot", "{}");
  ASSERT_TRUE(snapshot && snapshot->find("ok")->as_bool());
  EXPECT_EQ(snapshot->find("value")->find("status")->as_string(), "hidden");

  // A recording shows it centred above the work area's bottom, painted.
  ASSERT_TRUE(watcher.wait_for_item(kGenerous));
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pumped_within(kGenerous, [&] { return (menu = read_tray_menu(watcher)).size() == 9; }));
  ASSERT_TRUE(click_tray_entry(watcher, menu[2].id));
  std::vector<Window> small;
  ASSERT_TRUE(
      eventually([&] { return (small = viewable_windows_of(display, app.pid(), true)).size() == 1; }, kGenerous))
      << "the widget shows while recording";
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  EXPECT_TRUE(settles(display, small[0], [&](const WindowRect& r) {
    return r.x == (screen_width - 332) / 2 && r.y == screen_height - 108 - 34 && r.width == 332 && r.height == 108;
  }));
  const WindowRect rect = window_rect(display, small[0]);
  EXPECT_TRUE(eventually([&] { return distinct_colours(display, rect) >= 10; }, kGenerous)) << "the widget is drawn";
  ASSERT_TRUE(click_tray_entry(watcher, menu[3].id));
  EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, kGenerous))
      << "the widget hides once the dictation is done";
  XCloseDisplay(display);
}

TEST(WidgetWindow, AWidgetThatFailsEveryAttemptEndsTheStartWithOneReport) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  testing_support::HttpSink sink;
  DesktopSandbox sandbox;
  DesktopProcess app(
      sandbox, {"--hidden"},
      {{"VOXMERIN_TEST_WINDOW_FAILURES", "widget=webview_build,widget-retry=webview_build,widget-opaque=native_styles"},
       {"SENTRY_DSN", "http://public-key@127.0.0.1:" + std::to_string(sink.port()) + "/42"}});
  auto exited = app.wait_exit(kGenerous);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 1);
  const std::string dialog = read_text_file(sandbox.dialog_transcript());
  EXPECT_TRUE(dialog.starts_with("Voxmerin: ошибка запуска\n")) << dialog;
  EXPECT_NE(dialog.find("widget_create"), std::string::npos) << dialog;
  std::vector<json::Value> reports;
  ASSERT_TRUE(eventually([&] { return !(reports = reports_of(sink, "widget_create")).empty(); }, kGenerous));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("level")->as_string(), "fatal");
  const json::Value* startup = reports[0].find("extra")->find("diagnostic")->find("startup");
  ASSERT_TRUE(startup) << json::to_compact(reports[0]).value_or("");
  EXPECT_EQ(startup->find("outcome")->as_string(), "fatal");
  const json::Array& attempts = startup->find("attempts")->as_array();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[2].find("cleanup")->as_string(), "requested") << "the last failed window is not waited for";
  EXPECT_TRUE(app.records_of("app_ready").empty());
}

}  // namespace
}  // namespace voxmerin::testing
