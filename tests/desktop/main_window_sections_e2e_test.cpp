// The real program's main window used as a user would: the pointer and the
// keyboard through XTest (xdotool) on the window the X server shows, the
// page's elements found through the control socket's page inspection. A rule
// added in the autoreplacement section lands in the data file; a setting
// switched in the settings section is still switched after a restart; shrunk
// to its smallest size, the window lays out every section cleanly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

// Page scripts that find one element (or null).
std::string by_label(std::string_view label) {
  return "document.querySelector('[aria-label=' + JSON.stringify(" + json_text(label) + ") + ']')";
}
std::string button_named(std::string_view text, std::string_view scope = "document") {
  return "[...(" + std::string(scope) +
         ")?.querySelectorAll('button') ?? []].find((b) => b.innerText.trim() === " + json_text(text) + ") ?? null";
}
std::string section_button(std::string_view name) {
  return button_named(name, "document.querySelector('nav[aria-label=\"Разделы\"]')");
}

class MainWindowUser {
 public:
  explicit MainWindowUser(DesktopProcess& app) : app_(app), display_(XOpenDisplay(nullptr)) {}
  ~MainWindowUser() {
    if (display_) XCloseDisplay(display_);
  }

  // The value the script's async function body returns in the main window's page.
  json::Value evaluate(const std::string& script) { return app_.evaluate("main", script); }
  bool holds(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return evaluate("return Boolean(" + condition + ")") == json::Value(true); }, limit);
  }

  // Scrolls the element into view and clicks its centre; false when the page
  // never showed it.
  bool click(const std::string& element) {
    json::Value centre;
    const bool found = eventually(
        [&] {
          centre = evaluate("const e = " + element +
                            "; if (!e) return null; e.scrollIntoView({block: 'center'});"
                            " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            " const b = e.getBoundingClientRect();"
                            " return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];");
          return centre.is_array();
        },
        30s);
    const std::optional<Window> shown = main_window();
    if (!found || !shown) return false;
    // Without a window manager nobody gives a clicked window the keyboard: do it as one would.
    XSetInputFocus(display_, *shown, RevertToParent, CurrentTime);
    XSync(display_, False);
    const WindowRect window = window_rect(display_, *shown);
    const auto& xy = centre.as_array();
    const std::string command = "xdotool mousemove " + std::to_string(window.x + xy[0].as_u64()) + " " +
                                std::to_string(window.y + xy[1].as_u64()) + " click 1";
    return std::system(command.c_str()) == 0;
  }
  // What the page shows, for a failure's message.
  std::string state() {
    return json::to_compact(
               evaluate("return {focus: document.activeElement?.id ?? null, "
                        "fields: [...document.querySelectorAll('input,textarea')].slice(0, 4).map((e) => "
                        "[e.getAttribute('aria-label'), e.value]), text: document.body.innerText.slice(0, 400)}"))
        .value_or("?");
  }
  // Sizes the window as a window manager would on the user's request.
  bool resize(int width, int height) {
    const std::optional<Window> shown = main_window();
    if (!shown) return false;
    XResizeWindow(display_, *shown, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
    return holds("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height));
  }
  // Moves the pointer off the window (centred on a larger screen), so that
  // nothing is left hovered.
  void park_pointer() { (void)std::system("xdotool mousemove 0 0"); }
  bool type(std::string_view text) {
    return std::system(("xdotool type --delay 30 " + shell_quoted(text)).c_str()) == 0;
  }

 private:
  // The one main window shown; a tooltip the pointer left showing is a
  // window of its own (override-redirect) and does not count.
  std::optional<Window> main_window() {
    if (!display_) return std::nullopt;
    std::vector<Window> shown = viewable_windows_of(display_, app_.pid());
    std::erase_if(shown, [&](Window w) {
      XWindowAttributes attributes{};
      return XGetWindowAttributes(display_, w, &attributes) && attributes.override_redirect;
    });
    if (shown.size() != 1) return std::nullopt;
    return shown[0];
  }

  static std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  DesktopProcess& app_;
  Display* display_;
};

json::Value data_file(const DesktopSandbox& sandbox) {
  auto parsed = json::parse(read_text_file(sandbox.data_file()));
  return parsed ? *parsed : json::Value();
}

// Started visibly, its page up with the overview.
bool main_window_ready(DesktopProcess& app, MainWindowUser& user) {
  return app.wait_for_event("app_ready") &&
         user.holds("document.querySelector('[data-testid=main-content]')?.dataset.activeSection === 'overview'", 60s);
}

TEST(MainWindowSections, ARuleAddedInTheAutoreplacementSectionIsInTheDataFile) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {});
  MainWindowUser user(app);
  ASSERT_TRUE(main_window_ready(app, user)) << app.standard_error();

  ASSERT_TRUE(user.click(section_button("Автозамена")));
  ASSERT_TRUE(user.holds("document.querySelectorAll('[data-testid=rule-card]').length > 0"));
  ASSERT_TRUE(user.click(button_named("Добавить правило")));
  ASSERT_TRUE(user.holds("document.activeElement?.id?.startsWith('replacement-trigger-')"));
  ASSERT_TRUE(user.type("voxmerin test"));
  ASSERT_TRUE(user.holds(by_label("Правило 1: триггер") + "?.value === 'voxmerin test'", 10s)) << user.state();
  ASSERT_TRUE(user.click(by_label("Правило 1: замена")));
  ASSERT_TRUE(user.type("Voxmerin works"));
  ASSERT_TRUE(user.holds(by_label("Правило 1: замена") + "?.value === 'Voxmerin works'", 10s)) << user.state();

  // The section saves by itself; the whole list, the new rule first.
  json::Value first;
  EXPECT_TRUE(eventually(
      [&] {
        const json::Value file = data_file(sandbox);
        const json::Value* items = file.find("replacements");
        items = items ? items->find("items") : nullptr;
        if (!items || !items->is_array() || items->as_array().empty()) return false;
        first = items->as_array().front();
        return first.find("replacement")->as_string() == "Voxmerin works";
      },
      30s))
      << user.state() << "\n"
      << read_text_file(sandbox.app_log());
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.find("trigger")->as_string(), "voxmerin test");
  EXPECT_EQ(first.find("kind")->as_string(), "phrase");
  EXPECT_TRUE(first.find("enabled")->as_bool());
  EXPECT_EQ(data_file(sandbox).find("replacements")->find("items")->as_array().size(), 14u)
      << "the built-in rules stay after the new one";
}

TEST(MainWindowSections, ASettingSwitchedInTheSettingsSectionSurvivesARestart) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  const std::string sounds = "document.querySelector('[role=switch][aria-label=\"Звуковые сигналы\"]')";
  {
    DesktopProcess app(sandbox, {});
    MainWindowUser user(app);
    ASSERT_TRUE(main_window_ready(app, user)) << app.standard_error();
    ASSERT_TRUE(user.click(section_button("Настройки")));
    ASSERT_TRUE(user.holds(sounds + "?.getAttribute('aria-checked') === 'true'"));
    ASSERT_TRUE(user.click(sounds));
    ASSERT_TRUE(user.holds(sounds + "?.getAttribute('aria-checked') === 'false' && !document.querySelector("
                                    "'[role=switch][data-pending]')"));
    EXPECT_TRUE(eventually(
        [&] {
          const json::Value file = data_file(sandbox);
          const json::Value* settings = file.find("settings");
          return settings && settings->find("playSounds") && !settings->find("playSounds")->as_bool();
        },
        10s))
        << read_text_file(sandbox.data_file());
    app.terminate();
    auto exited = app.wait_exit(15s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0) << "signal " << exited->signal.value_or(0) << "\n" << app.standard_error();
  }
  DesktopProcess again(sandbox, {});
  MainWindowUser user(again);
  ASSERT_TRUE(main_window_ready(again, user)) << again.standard_error();
  ASSERT_TRUE(user.click(section_button("Настройки")));
  EXPECT_TRUE(user.holds(sounds + "?.getAttribute('aria-checked') === 'false'"))
      << json::to_compact(user.evaluate("return " + sounds + "?.outerHTML ?? null")).value_or("");
}

// The front end's layout check (nothing past the window's edges, nothing cut
// off, no control over a control or over text), run in the window's own web
// view: the faults it finds, an empty array when there are none.
json::Value layout_faults(MainWindowUser& user) {
  static const std::string check = read_text_file(std::filesystem::path(VOXMERIN_SOURCE_DIR) /
                                                  "apps/desktop/frontend/tests/browser/layout-check.js");
  return user.evaluate("return await (" + check + ")();");
}

// Each view is kept as a screenshot in the build's tests folder
// (main-window-640x480-<name>.png) for a person to look at, then checked.
// The screenshot comes first: the check scrolls the page through and back.
void expect_clean_layout(DesktopProcess& app, MainWindowUser& user, const std::string& name) {
  // Drawn with nothing hovered, once the page's transitions have ended and
  // two more frames came.
  user.park_pointer();
  user.holds(
      "document.getAnimations().every((a) => a.playState !== 'running' || "
      "a.effect?.getComputedTiming().endTime === Infinity)");
  user.evaluate("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const auto shot = std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / ("main-window-640x480-" + name + ".png");
  const auto taken = app.command("main", "test_screenshot", "{\"path\":" + json_text(shot.string()) + "}");
  EXPECT_TRUE(taken && taken->find("ok") && taken->find("ok")->as_bool()) << name;
  const json::Value faults = layout_faults(user);
  EXPECT_TRUE(faults.is_array() && faults.as_array().empty()) << name << ": " << json::to_pretty(faults).value_or("?");
}

TEST(MainWindowSections, EverySectionLaysOutCleanlyInTheSmallestWindow) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {});
  MainWindowUser user(app);
  ASSERT_TRUE(main_window_ready(app, user)) << app.standard_error();
  ASSERT_TRUE(user.resize(640, 480)) << user.state();

  // A fresh profile shows the daily support hint: beside the sidebar in a
  // window this low, never over the navigation.
  const std::string hint = "document.querySelector('[data-testid=support-hint]')";
  ASSERT_TRUE(user.holds(hint + "?.getBoundingClientRect().left >= "
                                "document.querySelector('[data-testid=main-sidebar]').getBoundingClientRect().right"))
      << user.state();
  ASSERT_TRUE(user.holds("document.querySelector(\"[data-testid=overview-statistics][aria-busy='false']\")"));
  expect_clean_layout(app, user, "overview-hint");
  ASSERT_TRUE(user.click(button_named("Понятно", hint)));
  ASSERT_TRUE(user.holds("!" + hint));

  const struct {
    const char* id;
    const char* label;
    std::string ready;
  } sections[] = {
      {"overview", "Обзор", "document.querySelector(\"[data-testid=overview-statistics][aria-busy='false']\")"},
      {"history", "История",
       "document.querySelector('[data-section-host=history]').innerText.includes('История диктовок пуста')"},
      {"commands", "Команды", "document.querySelector('[data-testid=commands-empty], [data-testid=command-card]')"},
      {"autoreplace", "Автозамена", "document.querySelector('[data-testid=rule-card]')"},
      {"files", "Аудио и видео", "document.querySelector('[data-testid=files-section]')"},
      {"settings", "Настройки", "document.querySelector('[data-testid=hotkey-row-hotkey]')"},
      {"help", "Как пользоваться?", "document.querySelector('[data-testid=help-content]')"},
  };
  for (const auto& section : sections) {
    ASSERT_TRUE(user.click(section_button(section.label))) << section.id;
    ASSERT_TRUE(user.holds("document.querySelector('[data-testid=main-content]').dataset.activeSection === '" +
                           std::string(section.id) + "' && " + section.ready))
        << section.id << "\n"
        << user.state();
    if (std::string_view(section.id) == "commands") {
      // The header's buttons are in reach: a new command's card lays out too.
      ASSERT_TRUE(user.click(button_named("Добавить команду")));
      ASSERT_TRUE(user.holds("document.querySelector('[data-testid=command-card]')"));
    }
    expect_clean_layout(app, user, section.id);
    if (std::string_view(section.id) == "commands") {
      ASSERT_TRUE(user.click(by_label("Настройки ИИ")));
      ASSERT_TRUE(user.holds("document.querySelector('#ai-apiKey')"));
      expect_clean_layout(app, user, "commands-ai-settings");
      ASSERT_TRUE(user.click(button_named("Отмена", "document.querySelector('[role=dialog]')")));
      ASSERT_TRUE(user.holds("!document.querySelector('[role=dialog]')"))
          << json::to_compact(
                 user.evaluate("return [...document.querySelectorAll('[role=dialog]')].map((d) => d.innerText)"))
                 .value_or("?");
    }
  }
}

}  // namespace
}  // namespace voxmerin::testing
