// The program's notification window under the harness: a notice appears in
// the work area's bottom-right corner with its card painted, is replaced by
// a newer one, runs its action when clicked, and times out.

#include <gtest/gtest.h>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", 20s)) << "the page reported ready";
  // The pointer rests on the notice (as the page reports it): its countdown
  // pauses while the window is looked at.
  auto value = notice(app);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->find("status")->as_string(), "visible") << json::to_compact(*value).value_or("")
                                                          << read_text_file(sandbox.app_log());
  EXPECT_EQ(value->find("item")->find("message")->as_string(), kRecovered);
  const std::string args = "{\"id\":\"" + std::string(value->find("item")->find("id")->as_string()) +
                           "\",\"generation\":" + std::to_string(value->find("generation")->as_u64()) + "}";
  auto hovered = app.command(notice_label, "notification_hover_state",
                             args.substr(0, args.size() - 1) + ",\"hovering\":true}");
  ASSERT_TRUE(hovered && hovered->find("ok")->as_bool());
  EXPECT_TRUE(eventually(
      [&] {
        auto now = notice(app);
        return now && !now->find("progressRunning")->as_bool();
      },
      5s));

  // One small window, its right and bottom edges on the work area's (the
  // harness's screen has no panels), its card painted.
  std::vector<Window> small;
  ASSERT_TRUE(eventually([&] { return (small = viewable_windows_of(display, app.pid(), true)).size() == 1; }, 10s));
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  const int screen_height = DisplayHeight(display, DefaultScreen(display));
  WindowRect rect;
  EXPECT_TRUE(eventually(
      [&] {
        rect = window_rect(display, small[0]);
        // The bottom edge may stand one pixel low: the one-pixel repaint nudge
        // is sometimes left in place (a known fault, see the module README).
        const int bottom = rect.y + rect.height;
        return rect.x + rect.width == screen_width && (bottom == screen_height || bottom == screen_height + 1);
      },
      5s))
      << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
  EXPECT_EQ(rect.width, 392);
  EXPECT_GE(rect.height, 96 + 32);
  EXPECT_TRUE(eventually([&] { return distinct_colours(display, rect) >= 20; }, 5s))
      << "the notice's card and text are drawn";
  EXPECT_TRUE(viewable_windows_of(display, app.pid()).empty()) << "the notice takes no main window along";

  // A click on the notice runs its action: the main window opens and the notice closes.
  auto activated = app.command(notice_label, "notification_activate", args);
  ASSERT_TRUE(activated && activated->find("ok")->as_bool());
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid()).size() == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, 5s))
      << "the page faded the card out, or the hide thread finished the closing";

  // Closing the main window shows the tray hint in the same window; it times
  // out after its 5 seconds.
  request_close(display, viewable_windows_of(display, app.pid())[0]);
  // (A page that misses its ready deadline of 5 s moves the notice to a new window first.)
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kHint; }, 20s));
  EXPECT_EQ(notice(app)->find("item")->find("id")->as_string(), "notification-2");
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).size() == 1; }, 20s));
  const auto shown_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, 15s));
  const auto lasted = std::chrono::steady_clock::now() - shown_at;
  EXPECT_GE(lasted, 4s) << "the countdown ran its time";
  EXPECT_LT(lasted, 7s) << "the countdown ran its time";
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
  std::vector<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = viewable_windows_of(display, app.pid())).size() == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kRecovered; }, 20s));
  request_close(display, main[0]);
  ASSERT_TRUE(eventually([&] { return notice_message(app) == kHint; }, 10s));
  EXPECT_EQ(notice(app)->find("item")->find("id")->as_string(), "notification-2");
  // The window is hidden while the page takes the new notice, then shown again.
  EXPECT_TRUE(eventually([&] { return viewable_windows_of(display, app.pid(), true).size() == 1; }, 10s));
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(viewable_windows_of(display, app.pid(), true).size(), 1u) << "one notice at a time";
    std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace voxmerin::testing
