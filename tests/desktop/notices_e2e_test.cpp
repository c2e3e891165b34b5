// Notices the user must not lose, on the real program: the «Voxmerin уже
// запущен.» notice owed to second starts that came before the first copy was
// ready; the first notice after the start, on screen for its whole time from
// its first painted frame; and every notice of a row on a busy computer,
// where a web page takes many seconds to start (two processors shared by the
// program and twelve busy loops, so that the rest of the machine stays free).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlreadyRunning = "Voxmerin уже запущен.";

// How many times the notice `message` was shown (the page reported it ready).
std::size_t shown(const DesktopProcess& app, std::string_view message) {
  std::size_t n = 0;
  for (const json::Value& r : app.records_of("desktop_notice_shown")) n += r.find("message")->as_string() == message;
  return n;
}

// A second start of the program: it hands its arguments over and ends with 0.
::testing::AssertionResult second_start(const DesktopSandbox& sandbox, std::chrono::milliseconds limit = 60s) {
  DesktopProcess second(sandbox, {"--hidden"});
  auto exited = second.wait_exit(limit);
  if (!exited) return ::testing::AssertionFailure() << "the second start did not end";
  if (exited->code != 0) {
    return ::testing::AssertionFailure() << "the second start ended with " << exit_status_text(*exited) << ": "
                                         << second.standard_error();
  }
  return ::testing::AssertionSuccess();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(AlreadyRunningNotice, SecondStartsBeforeReadyAreOwedOneNoticeAndLaterOnesOneEach) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  DesktopSandbox sandbox;
  // Four starts 0.15 s apart. One of them keeps the program (on a busy
  // computer a later one may get there before the first); the other three
  // hand over and end with 0, while it is still starting.
  std::vector<std::unique_ptr<DesktopProcess>> starts;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    starts.push_back(std::make_unique<DesktopProcess>(sandbox, std::vector<std::string>{"--hidden"}));
  }
  const auto running = [&] {
    return std::count_if(starts.begin(), starts.end(), [](const auto& s) { return process_alive(s->pid()); });
  };
  ASSERT_TRUE(eventually([&] { return running() == 1; }, 60s)) << running() << " starts still run";
  const auto kept = std::find_if(starts.begin(), starts.end(), [](const auto& s) { return process_alive(s->pid()); });
  ASSERT_NE(kept, starts.end()) << "no start kept the program";
  DesktopProcess& first = **kept;
  for (auto& start : starts) {
    if (start.get() == &first) continue;
    auto exited = start->wait_exit(10s);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 0) << start->standard_error();
  }
  const bool all_before_ready = first.records_of("app_ready").empty();
  ASSERT_TRUE(first.wait_for_event("app_ready")) << first.standard_error();
  ASSERT_TRUE(eventually([&] { return shown(first, kAlreadyRunning) >= 1; }, 60s))
      << "no notice for the early second starts";
  // A start after ready: one more notice.
  const std::size_t before = shown(first, kAlreadyRunning);
  ASSERT_TRUE(second_start(sandbox));
  ASSERT_TRUE(eventually([&] { return shown(first, kAlreadyRunning) > before; }, 60s));
  if (all_before_ready) {
    EXPECT_EQ(shown(first, kAlreadyRunning), 2u) << "one for the early starts together, one for the late one";
  }
}

// The moments one notice of the program was seen on the screen: its window
// mapped, its card painted, its window gone.
struct NoticeSighting {
  Clock::time_point mapped, painted, gone;
};

std::optional<NoticeSighting> watch_one_notice(Display* display, pid_t pid, std::chrono::milliseconds limit) {
  NoticeSighting seen;
  std::vector<Window> small;
  if (!eventually([&] { return !(small = viewable_windows_of(display, pid, true)).empty(); }, limit)) {
    return std::nullopt;
  }
  seen.mapped = Clock::now();
  const Window window = small[0];
  if (!eventually([&] { return distinct_colours(display, window_rect(display, window)) >= 20; }, 10s)) {
    return std::nullopt;
  }
  seen.painted = Clock::now();
  if (!eventually([&] { return viewable_windows_of(display, pid, true).empty(); }, 20s)) return std::nullopt;
  seen.gone = Clock::now();
  return seen;
}

// The notice counts its 7 seconds from its first painted frame: the first
// one after the start, whose page loads hidden when the program is ready, and
// the next one in the same window.
TEST(NoticeWindow, EachNoticeStaysOnScreenForItsTimeFromItsFirstPaintedFrame) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();
  // The notification page, loaded hidden once the program is ready.
  ASSERT_TRUE(eventually(
      [&] {
        return app.evaluate("notification",
                            "return Boolean(document.querySelector('[data-testid=notification-page]'))") ==
               json::Value(true);
      },
      60s));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(second_start(sandbox));
    const Clock::time_point asked = Clock::now();
    auto seen = watch_one_notice(display, app.pid(), 20s);
    ASSERT_TRUE(seen) << "the notice was not seen mapped, painted and gone";
    const auto on_screen = seen->gone - seen->painted;
    std::printf("notice %d: mapped %.2f s after the hand-over, painted %.2f s after mapping, on screen %.2f s\n",
                round + 1, seconds(seen->mapped - asked), seconds(seen->painted - seen->mapped), seconds(on_screen));
    // 7 s of countdown from the frame the page reports painted, the fade-out
    // and the hiding after it. The screen shows that frame a little later on
    // a busy computer; a window that spends its first showing black while the
    // page already counts (the page's report far ahead of the screen) stays
    // well short of 7 s.
    EXPECT_GE(on_screen, 6800ms);
    EXPECT_LE(on_screen, 9500ms);
  }
  EXPECT_EQ(shown(app, kAlreadyRunning), 2u);
  XCloseDisplay(display);
}

// ---- a busy computer ----------------------------------------------------------------------------------

// Six busy loops for each processor from before the start (a program that
// loaded a fresh page for a notice lost it there: the page missed its ready
// time in every window): the notification page, loaded once when the program
// is ready, takes every notice of a row of 20, each shown and logged as
// shown. The first may wait for that page to finish loading.
TEST(BusyComputer, TwentyNoticesInARowAreAllShown) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ASSERT_GT(pin_to_two_cpus(), 0);
  CpuLoad load(6);
  ASSERT_EQ(load.error(), "");
  DesktopSandbox sandbox;
  DesktopProcess app(sandbox, {"--hidden"});
  ASSERT_TRUE(app.wait_for_event("app_ready", 240s)) << app.standard_error();
  std::vector<double> waits;
  for (std::size_t i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(second_start(sandbox, 120s));
    ASSERT_TRUE(eventually([&] { return shown(app, kAlreadyRunning) >= i; }, 180s))
        << "notice " << i << " was not shown; failures: " << app.records_of("notification_window_failed").size()
        << ", given up: " << app.records_of("notification_recovery_failed").size();
    waits.push_back(seconds(Clock::now() - asked));
  }
  EXPECT_EQ(shown(app, kAlreadyRunning), 20u);
  EXPECT_TRUE(app.records_of("notification_recovery_failed").empty());
  std::sort(waits.begin(), waits.end());
  std::printf(
      "20 notices under %zu busy loops on 2 processors: from the second start to shown median %.2f s, slowest "
      "%.2f s; windows failed: %zu\n",
      load.loops(), waits[waits.size() / 2], waits.back(), app.records_of("notification_window_failed").size());
}

}  // namespace
}  // namespace voxmerin::testing
