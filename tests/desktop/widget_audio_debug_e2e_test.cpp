// The widget's level debug switch VOXMERIN_WIDGET_AUDIO_DEBUG on the real
// program: a word other than true, 1 or false leaves it off, with one
// warning that says what is accepted; a recording then logs no samples.

#include <gtest/gtest.h>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/status_notifier.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

TEST(WidgetAudioDebug, AnUnknownWordLeavesTheSwitchOffWithOneWarning) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"}, {{"VOXMERIN_WIDGET_AUDIO_DEBUG", "yes"}});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  const auto warnings = app.records_of("widget_audio_debug_flag_invalid");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].find("level")->as_string(), "warning");
  EXPECT_EQ(warnings[0].find("message")->as_string(), "accepted_values=false,true,1; default=false");

  // A recording from the tray: levels reach the widget, none is logged.
  ASSERT_TRUE(watcher.wait_for_item(30s));
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pumped_within(10s, [&] { return (menu = read_tray_menu(watcher)).size() == 9; }));
  ASSERT_TRUE(click_tray_entry(watcher, menu[2].id));  // «Начать запись»
  ASSERT_TRUE(app.wait_for_event("widget_audio_pipeline_start", 30s));
  EXPECT_TRUE(eventually(
      [&] {
        auto snapshot = app.command("widget", "get_widget_snapshot", "{}");
        const json::Value* value = snapshot ? snapshot->find("value") : nullptr;
        return value && value->find("latestAudioLevel") && !value->find("latestAudioLevel")->is_null();
      },
      20s))
      << "no level sample reached the widget";
  ASSERT_TRUE(click_tray_entry(watcher, menu[3].id));  // «Остановить запись»
  const std::string pipeline = app.records_of("widget_audio_pipeline_start")[0].find("message")->as_string();
  EXPECT_NE(pipeline.find("debug_flag=VOXMERIN_WIDGET_AUDIO_DEBUG; debug_enabled=false;"), std::string::npos)
      << pipeline;
  EXPECT_TRUE(app.records_of("widget_audio_level_sample").empty());
  EXPECT_EQ(app.records_of("widget_audio_debug_flag_invalid").size(), 1u) << "read once";
}

}  // namespace
}  // namespace voxmerin::testing
