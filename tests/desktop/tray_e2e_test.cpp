// The program's tray icon under the harness, read and clicked over D-Bus the
// way a panel does: its menu's items, their enabled state following the
// recording, the title's start-up signal, and what each item does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/status_notifier.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// The menu entry with `label`; a failed test when there is none.
const MenuEntry* entry(const std::vector<MenuEntry>& menu, std::string_view label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label) return &e;
  }
  ADD_FAILURE() << "no menu entry " << label;
  return nullptr;
}

// Waits until the menu shows the two recording items enabled as asked.
bool recording_items_become(FakeWatcher& watcher, bool start_enabled, bool stop_enabled,
                            std::chrono::milliseconds limit) {
  return pumped_within(limit, [&] {
    auto menu = read_tray_menu(watcher);
    return menu.size() == 9 && menu[2].enabled == start_enabled && menu[3].enabled == stop_enabled;
  });
}

std::string field_text(const json::Value& record, std::string_view key) {
  const json::Value* fields = record.find("fields");
  const json::Value* value = fields ? fields->find(key) : nullptr;
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

const std::string kElevated = ::geteuid() == 0 ? " (с правами администратора)" : "";

TEST(TrayIcon, ItsMenuFollowsTheRecordingAndEachItemRunsItsAction) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(watcher.wait_for_item(30s)) << "the tray item never registered";

  // The nine entries in menu order, as created.
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pumped_within(10s, [&] { return (menu = read_tray_menu(watcher)).size() == 9; }));
  const struct {
    const char* label;
    bool separator, enabled;
  } expected[] = {{"Показать", false, true},
                  {"", true, true},
                  {"Начать запись", false, true},
                  {"Остановить запись", false, false},
                  {"", true, true},
                  {"Перезапустить", false, true},
                  {"Перезапустить от имени администратора", false, true},
                  {"", true, true},
                  {"Выход", false, true}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].type == "separator", expected[i].separator);
    if (!expected[i].separator) {
      EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    }
  }

  // The title carries the start-up signal for its six seconds, then the
  // normal title returns.
  auto signal = app.records_of("startup_ready_signal_shown");
  ASSERT_EQ(signal.size(), 1u);
  EXPECT_EQ(signal[0].find("message")->as_string(), "tooltip=Voxmerin запущен" + kElevated + "; duration_ms=6000");
  std::string title;
  EXPECT_TRUE(pumped_within(15s, [&] { return (title = tray_item_text(watcher, "Title")) == "Voxmerin" + kElevated; }))
      << title;

  // "Показать" and the icon's activation open the main window.
  std::string error;
  for (const bool by_icon : {false, true}) {
    SCOPED_TRACE(by_icon ? "icon" : "menu");
    ASSERT_TRUE(by_icon ? activate_tray_item(watcher, "SecondaryActivate", &error)
                        : click_tray_entry(watcher, entry(menu, "Показать")->id, &error))
        << error;
    std::vector<Window> shown;
    ASSERT_TRUE(pumped_within(20s, [&] { return (shown = viewable_windows_of(display, app.pid())).size() == 1; }));
    request_close(display, shown[0]);
    ASSERT_TRUE(pumped_within(10s, [&] { return viewable_windows_of(display, app.pid()).empty(); }));
  }

  // "Начать запись" starts a recording: only "Остановить запись" is enabled
  // while it runs, and it stops it.
  ASSERT_TRUE(click_tray_entry(watcher, entry(menu, "Начать запись")->id, &error)) << error;
  ASSERT_TRUE(pumped_within(10s, [&] { return !app.records_of("recording_start_finished").empty(); }))
      << read_text_file(sandbox.app_log());
  EXPECT_TRUE(recording_items_become(watcher, false, true, 5s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(click_tray_entry(watcher, entry(menu, "Остановить запись")->id, &error)) << error;
  ASSERT_TRUE(pumped_within(10s, [&] { return !app.records_of("recording_stop_finished").empty(); }));
  // Back to the start once the dictation has gone through its processing.
  EXPECT_TRUE(recording_items_become(watcher, true, false, 60s));
  for (const char* event : {"recording_start_requested", "recording_stop_requested"}) {
    auto requests = app.records_of(event);
    ASSERT_EQ(requests.size(), 1u) << event;
    EXPECT_EQ(field_text(requests[0], "source"), "tray") << event;
  }

  // "Выход": the ordered shutdown, then exit code 0.
  ASSERT_TRUE(click_tray_entry(watcher, entry(menu, "Выход")->id, &error)) << error;
  auto exited = app.wait_exit(20s);
  ASSERT_TRUE(exited) << "still running after the tray's exit";
  EXPECT_EQ(exited->code, 0) << app.standard_error();
  EXPECT_EQ(app.records_of("desktop_shutdown_completed").size(), 1u);
  XCloseDisplay(display);
}

// "Перезапустить от имени администратора" starts the program again through
// pkexec (a stand-in here that declines); the new start goes on without it.
TEST(TrayIcon, TheAdministratorRestartAsksForElevationAndGoesOnWhenDeclined) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  const auto bin = sandbox.root() / "bin";
  const auto asked = sandbox.root() / "pkexec-asked";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "pkexec") << "#!/bin/sh\necho \"$@\" >> '" << asked.string() << "'\nexit 126\n";
  ::chmod((bin / "pkexec").c_str(), 0755);
  const char* path = std::getenv("PATH");
  DesktopProcess app(
      sandbox, {"--hidden"},
      {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"VOXMERIN_TEST_NOT_ELEVATED", "1"}});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  ASSERT_TRUE(watcher.wait_for_item(30s));
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pumped_within(10s, [&] { return (menu = read_tray_menu(watcher)).size() == 9; }));
  std::string error;
  ASSERT_TRUE(click_tray_entry(watcher, entry(menu, "Перезапустить от имени администратора")->id, &error)) << error;
  ASSERT_TRUE(pumped_within(60s, [&] { return app.records_of("app_ready").size() == 2; })) << app.standard_error();
  EXPECT_EQ(app.records_of("desktop_shutdown_completed").size(), 1u) << "the old process shut down first";
  const std::string pkexec_args = read_text_file(asked);
  EXPECT_NE(pkexec_args.find(desktop_program().string()), std::string::npos) << pkexec_args;
  ASSERT_TRUE(app.wait_for_event("desktop_notice_shown", 20s));
  auto notices = app.records_of("desktop_notice_shown");
  EXPECT_EQ(notices.back().find("message")->as_string(),
            "Перезапуск с правами администратора отменён или не выполнен. Voxmerin продолжает работу без повышенных "
            "прав.");
}

}  // namespace
}  // namespace voxmerin::testing
