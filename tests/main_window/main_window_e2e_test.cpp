// The real `Voxmerin` under the harness, started visibly on a seeded data
// file: its main window shows the overview of that file, read through the
// control socket's page inspection and a screenshot from the X server.
#include <voxmerin/testing/desktop_process.hpp>
#include <voxmerin/testing/eventually.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "overview_check.hpp"

// After the rest: Xlib's macros (None, Bool, Status) would clash with them.
#include "../desktop/x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowProgram, ShowsTheOverviewOfItsDataFile) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  write_overview_data_file(sandbox.config(), sandbox.data());
  DesktopProcess app(sandbox, {});  // a visible start shows the main window
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  expect_overview_of_data_file(
      [&](std::string_view cmd, std::string_view args) { return app.command("main", cmd, args); },
      std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / "main-window-program-overview.png");
}

// What the records allow at their largest fits the main window at every size:
// a count of 9,876,543,210,123 words stays inside its card with its unit
// seen, the daily support hint stays inside the window, and the controls of
// a command with a 2,000-character trigger carry a short name.
TEST(MainWindowProgram, TheLargestValuesFitAtEverySize) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  const std::string trigger = [] {
    std::string words;
    while (words.size() < 2000) words += "открой очень длинный отчёт ";
    return words.substr(0, 2000);
  }();
  write_overview_data_file(sandbox.config(), sandbox.data(), [&](DesktopDataFile& file) {
    file.overview.totalWords = 9876543210123;
    file.overview.totalDurationMs = 9876543210123;
    file.overview.todaySavedTimeMs = 9876543210123;
    file.dailyWordCounts[daily_word_count_key(local_overview_day(std::chrono::system_clock::now()))] = 9876543210123;
    VoiceCommand command;
    command.id = "long";
    command.trigger = trigger;
    command.target = "/usr/bin/true";
    file.commands.items.push_back(command);
  });
  DesktopProcess app(sandbox, {});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<Window> main;
  ASSERT_TRUE(eventually([&] { return (main = viewable_windows_of(display, app.pid())).size() == 1; }, 60s));
  const auto holds = [&](const std::string& condition) {
    return eventually([&] { return app.evaluate("main", "return !!(" + condition + ")") == json::Value(true); }, 30s);
  };
  // The window as the X server shows it, once the page has drawn all of it:
  // its dark page with light text, none of the window's light grey.
  const auto shot = [&](const std::string& name) {
    const auto path = std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / ("main-window-largest-" + name + ".png");
    const bool painted = eventually(
        [&] {
          // Two display frames: the page's latest look has reached the window.
          (void)app.evaluate("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
          const auto taken = app.command("main", "test_screenshot", "{\"path\":" + json_text(path.string()) + "}");
          if (!taken || !taken->find("ok") || !taken->find("ok")->as_bool()) return false;
          GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
          if (!picture) return false;
          const double all = static_cast<double>(gdk_pixbuf_get_width(picture)) * gdk_pixbuf_get_height(picture);
          const double dark = static_cast<double>(count_near(picture, 20, 30, 30, 30));
          const double light = static_cast<double>(count_near(picture, 235, 235, 235, 20));
          g_object_unref(picture);
          return dark / all > 0.6 && light > 200 && light / all < 0.2;
        },
        60s);
    EXPECT_TRUE(painted) << name << ": the window never showed its page whole (" << path.string() << ")";
  };
  // Every count and unit inside its card, the hint inside the window.
  const std::string faults = R"(
    const faults = [];
    const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    for (const card of document.querySelectorAll('[data-testid=overview-card]')) {
      const box = card.getBoundingClientRect();
      for (const part of card.querySelectorAll('.vx-count, [data-slot=unit]')) {
        const r = part.getBoundingClientRect();
        if (!inside(r, box)) faults.push(`${part.textContent.trim()} at ${Math.round(r.left)}..${Math.round(r.right)}, its card ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    const hint = document.querySelector('[data-testid=support-hint]');
    if (hint) {
      const r = hint.getBoundingClientRect();
      if (r.left < 0 || r.right > innerWidth) faults.push(`the hint at ${r.left}..${r.right} of ${innerWidth}`);
    }
    return faults;)";
  const std::string loaded = "document.querySelector(\"[data-testid=overview-statistics][aria-busy='false']\")";
  ASSERT_TRUE(holds(loaded + " && document.querySelector('[data-testid=support-hint]')"));
  ASSERT_TRUE(
      holds("document.querySelector('[data-testid=overview-statistics]').innerText.replace(/\\s/g, "
            "'').includes('9876543210123')"))
      << json::to_compact(
             app.evaluate("main", "return document.querySelector('[data-testid=overview-statistics]').innerText"))
             .value_or("?");
  const struct {
    const char* name;
    int width, height;  // 0: as the program opened it
  } sizes[] = {{"default", 0, 0}, {"smallest", 640, 480}, {"middle", 900, 700}, {"whole-screen", 1920, 1080}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    if (size.width) {
      XMoveResizeWindow(display, main[0], 0, 0, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
      XSync(display, False);
      ASSERT_TRUE(holds("innerWidth === " + std::to_string(size.width)));
    }
    // The layout after the resize, its bubbles popped in.
    ASSERT_TRUE(holds(loaded + " && document.getAnimations().length === 0"));
    shot(size.name);
    const json::Value found = app.evaluate("main", faults);
    EXPECT_TRUE(found.is_array() && found.as_array().empty()) << json::to_pretty(found).value_or("?");
  }
  XCloseDisplay(display);

  // The command's controls: their names quote the trigger's first words only.
  ASSERT_TRUE(
      holds("[...document.querySelectorAll('nav[aria-label=\"Разделы\"] button')]"
            ".find((b) => b.innerText.includes('Команды'))?.click() ?? true"));
  ASSERT_TRUE(holds("document.querySelector('[data-testid=command-card]')"));
  const json::Value names =
      app.evaluate("main",
                   "return [...document.querySelectorAll('[data-testid=command-card] [aria-label]')]"
                   ".map((e) => e.getAttribute('aria-label'))");
  ASSERT_TRUE(names.is_array() && !names.as_array().empty());
  bool toggle = false;
  for (const json::Value& name : names.as_array()) {
    EXPECT_LE(name.as_string().size(), 160u) << name.as_string().substr(0, 200);  // bytes: Cyrillic takes two
    toggle = toggle || name.as_string().starts_with("Включить команду «открой очень длинный");
  }
  EXPECT_TRUE(toggle) << json::to_pretty(names).value_or("?");
  shot("command");
}

}  // namespace
}  // namespace voxmerin::testing
