// The program's small windows as the screen shows them on a plain X11
// desktop (the harness's 1920×1080 Xvfb, no compositing manager: a window's
// transparent pixels show black, and a window that goes leaves what it
// uncovered for the windows under it to paint again). The widget is painted
// at its first showing after a start, at rest and on a busy computer (two
// processors shared with four busy loops); the main window paints again what
// a notice, the widget or another program's window uncovered.
//
// The pictures the checks look at are written to build/tests/
// (widget-first-showing*.png, uncovered-*.png).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/dictation_driver.hpp"
#include "voxmerin/testing/eventually.hpp"

// After the rest: Xlib's macros (None, Bool, Status) would clash with them.
#include "screen_pictures.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define VOXMERIN_NEED_DESKTOP_HARNESS()          \
  VOXMERIN_NEED_ENV("DISPLAY");                  \
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS"); \
  VOXMERIN_NEED_ENV("PULSE_SERVER")

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::filesystem::path picture_path(const std::string& name) {
  return std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests" / (name + ".png");
}

// ---- the widget's first showing -------------------------------------------------------------------

// The widget's pill drawn: its dark body, its green dot and glow, and text.
// An unpainted widget window shows black (its transparent pixels).
bool widget_painted(const ScreenPicture& p) {
  const std::size_t glow = p.count([](std::uint32_t c) { return green(c) > 90 && green(c) > red(c) + 50; });
  const std::size_t body =
      p.count([](std::uint32_t c) { return c != 0 && red(c) < 40 && green(c) < 60 && blue(c) < 60; });
  return glow >= 20 && body >= p.pixels.size() / 4 && p.distinct() >= 20;
}

struct Showing {
  std::optional<double> viewable_ms, painted_ms;  // after the hotkey press
  std::optional<ScreenPicture> painted;
};

// Watches the screen from the hotkey press until the widget shows painted.
Showing watch_widget(Display* display, pid_t pid, Clock::time_point pressed) {
  Showing out;
  while (Clock::now() - pressed < 30s) {
    for (Window w : viewable_windows_of(display, pid, true)) {
      const WindowRect rect = window_rect(display, w);
      if (rect.width != 332) continue;
      if (!out.viewable_ms) out.viewable_ms = ms(Clock::now() - pressed);
      auto picture = screen_picture(display, rect);
      if (picture && widget_painted(*picture)) {
        out.painted_ms = ms(Clock::now() - pressed);
        out.painted = std::move(picture);
        return out;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// Starts the program, waits until it is ready (its widget page has drawn its
// first frame unseen) and shows the widget three times by holding the hotkey.
std::vector<Showing> show_widget_three_times() {
  std::vector<Showing> out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    ADD_FAILURE() << "no X display";
    return out;
  }
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  HotkeyKeyboard keys;
  if (!app.wait_for_event("app_ready") || !app.wait_for_event("widget_first_frame_prepared", 120s)) {
    ADD_FAILURE() << "the program did not get ready: " << app.standard_error();
  } else {
    const json::Value prepared = app.records_of("widget_first_frame_prepared")[0];
    EXPECT_EQ(prepared.find("level")->as_string(), "info") << json::to_compact(prepared).value_or("");
    for (int round = 1; round <= 3; ++round) {
      const auto pressed = Clock::now();
      keys.press();
      out.push_back(watch_widget(display, app.pid(), pressed));
      std::printf("showing %d: on screen %.0f ms, painted %.0f ms after the press\n", round,
                  out.back().viewable_ms.value_or(-1), out.back().painted_ms.value_or(-1));
      std::this_thread::sleep_for(300ms);
      keys.release();
      if (!eventually([&] { return viewable_windows_of(display, app.pid(), true).empty(); }, 60s)) {
        ADD_FAILURE() << "the widget stays after the dictation";
        break;
      }
    }
  }
  XCloseDisplay(display);
  return out;
}

// The first showing is painted as soon as the later ones, which find the
// page's drawing set up (a web view that sets up its first frame only when
// first shown left the widget black for 1.2 to 1.8 s at rest).
void expect_first_showing_painted_at_once(const std::vector<Showing>& showings, const std::string& picture) {
  ASSERT_EQ(showings.size(), 3u);
  for (const Showing& s : showings) ASSERT_TRUE(s.painted_ms) << "a showing was never painted";
  ASSERT_TRUE(write_png(*showings[0].painted, picture_path(picture)));
  const double later = std::max(*showings[1].painted_ms, *showings[2].painted_ms);
  EXPECT_LE(*showings[0].painted_ms, later + 250) << "the first showing waits for its page to draw";
  EXPECT_LE(*showings[0].painted_ms, 1000);
}

TEST(WidgetFirstShowing, IsPaintedAtOnce) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  expect_first_showing_painted_at_once(show_widget_three_times(), "widget-first-showing");
}

TEST(WidgetFirstShowing, IsPaintedAtOnceOnABusyComputer) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ASSERT_GT(pin_to_two_cpus(), 0);
  CpuLoad load;  // two busy loops per processor, from before the start
  ASSERT_EQ(load.error(), "");
  expect_first_showing_painted_at_once(show_widget_three_times(), "widget-first-showing-busy");
}

// ---- what a hidden window uncovers ----------------------------------------------------------------

// The share of pixels two pictures of one place have in common.
double same_share(const ScreenPicture& a, const ScreenPicture& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) same += a.pixels[i] == b.pixels[i];
  return static_cast<double>(same) / static_cast<double>(a.pixels.size());
}

// The main window's dark page there, not the light grey of a window that
// has not painted the place.
bool page_painted(const ScreenPicture& p) {
  return p.count([](std::uint32_t c) { return red(c) > 200 && green(c) > 200 && blue(c) > 200; }) <
         p.pixels.size() / 100;
}

// The place once the page has painted it and it stayed the same for a second.
std::optional<ScreenPicture> settled_picture(Display* display, WindowRect rect) {
  std::optional<ScreenPicture> last = screen_picture(display, rect);
  int same = 0;
  for (int i = 0; i < 600 && same < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = screen_picture(display, rect);
    same = now && last && page_painted(*now) && same_share(*now, *last) == 1.0 ? same + 1 : 0;
    last = std::move(now);
  }
  if (same < 10) return std::nullopt;
  return last;
}

class UncoveredMainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_DESKTOP_HARNESS();
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    app = std::make_unique<DesktopProcess>(sandbox, std::vector<std::string>{});  // shows the main window
    ASSERT_TRUE(app->wait_for_event("app_ready")) << app->standard_error();
    ASSERT_TRUE(app->wait_for_event("widget_first_frame_prepared", 120s));
    std::vector<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = viewable_windows_of(display, app->pid())).size() == 1; }, 60s));
    // The main window over the whole screen, under where the notices and the widget show.
    width = DisplayWidth(display, DefaultScreen(display));
    height = DisplayHeight(display, DefaultScreen(display));
    XMoveResizeWindow(display, main[0], 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    ASSERT_TRUE(eventually(
        [&] {
          return app->evaluate("main", "return innerWidth === " + std::to_string(width) +
                                           " && innerHeight === " + std::to_string(height)) == json::Value(true);
        },
        60s));
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  // `cover` puts a window over `place` and takes it away again; the main
  // window then shows there what it showed before, at once.
  void expect_painted_again(const std::string& what, WindowRect place, const std::function<void()>& cover) {
    SCOPED_TRACE(what);
    const std::optional<ScreenPicture> before = settled_picture(display, place);
    ASSERT_TRUE(before) << "the page never settled there";
    cover();
    const auto uncovered = Clock::now();
    std::optional<ScreenPicture> after;
    const bool again = eventually(
        [&] {
          after = screen_picture(display, place);
          return after && same_share(*after, *before) >= 0.99;
        },
        10s);
    ASSERT_TRUE(after);
    ASSERT_TRUE(write_png(*after, picture_path("uncovered-" + what)));
    EXPECT_TRUE(again) << "the place shows " << same_share(*after, *before) * 100
                       << " % of what it showed (the window's light grey elsewhere)";
    std::printf("%s: painted again %.0f ms after it went\n", what.c_str(), ms(Clock::now() - uncovered));
  }

  bool small_windows_shown(bool shown) {
    return eventually([&] { return viewable_windows_of(display, app->pid(), true).empty() != shown; }, 60s);
  }

  Display* display = nullptr;
  DesktopSandbox sandbox;
  std::unique_ptr<DesktopProcess> app;
  int width = 0, height = 0;
};

TEST_F(UncoveredMainWindow, IsPaintedAgainWhereANoticeTheWidgetOrAnotherProgramsWindowWas) {
  // A second start's notice «Voxmerin уже запущен.» in the bottom-right corner, gone after its time.
  expect_painted_again("notice", {width - 400, height - 300, 400, 300}, [&] {
    DesktopProcess second(sandbox, {"--hidden"});
    auto exited = second.wait_exit(60s);
    ASSERT_TRUE(exited && exited->code == 0) << second.standard_error();
    ASSERT_TRUE(small_windows_shown(true));
    ASSERT_TRUE(small_windows_shown(false));
  });
  // The widget above the bottom edge, while the hotkey is held.
  expect_painted_again("widget", {width / 2 - 200, height - 200, 400, 200}, [&] {
    HotkeyKeyboard keys;
    keys.press();
    ASSERT_TRUE(small_windows_shown(true));
    std::this_thread::sleep_for(300ms);
    keys.release();
    ASSERT_TRUE(small_windows_shown(false));
  });
  // Another program's window in the middle.
  expect_painted_again("other-window", {600, 400, 300, 200}, [&] {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xff0000;
    const Window other = XCreateWindow(display, DefaultRootWindow(display), 600, 400, 300, 200, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, other);
    XSync(display, False);
    std::this_thread::sleep_for(300ms);
    XDestroyWindow(display, other);
    XSync(display, False);
  });
}

}  // namespace
}  // namespace voxmerin::testing
