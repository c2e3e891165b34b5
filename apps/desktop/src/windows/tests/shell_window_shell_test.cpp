// The window side over a real shell: a window shown unseen until its page
// drew; at the program's end, once detached it refuses every call (also
// after the shell is gone), and the timer threads are woken and refused.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "shell_fixture.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/windows/shell_window_shell.hpp"

namespace voxmerin::windows {
namespace {

using voxmerin::testing::eventually;

class ShellWindowShellTest : public voxmerin::testing::ShellFixture {};

// The answers of a call made from a thread other than the main one.
template <class F>
auto from_thread(F call) {
  // An optional lets the thread create the answer in place, so the result type needs no default
  // constructor. The join comes before the read, so the two threads never touch it at once. The
  // caller is blocked meanwhile: called from the main thread, this would hang on a call that waits
  // for the main loop.
  std::optional<decltype(call())> answer;
  std::thread([&] { answer.emplace(call()); }).join();
  return std::move(*answer);
}

TEST_F(ShellWindowShellTest, ADetachedShellRefusesCallsEvenOnceTheShellIsGone) {
  std::shared_ptr<WindowShell> windows = make_shell_window_shell(*shell, false);
  EXPECT_TRUE(windows->on_main_thread());
  bool ran = false;
  ASSERT_TRUE(from_thread([&] { return windows->post([&] { ran = true; }); }));
  // The posted work runs only when the main loop turns, so the test has to pump it.
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return ran; }));

  // Detach comes first, while the shell still exists. From then on calls are answered without
  // reaching the shell, which is what allows it to be destroyed on the next line.
  windows->detach();
  shell.reset();
  auto posted_from_thread = from_thread([&] { return windows->post([] {}); });
  ASSERT_FALSE(posted_from_thread);
  EXPECT_EQ(posted_from_thread.error(), "the main loop has ended");
  auto posted = windows->post([] {});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "the main loop has ended");
  EXPECT_FALSE(windows->exists("main"));
  EXPECT_FALSE(windows->on_main_thread());
  EXPECT_EQ(from_thread([&] { return windows->show("main"); }).error(), "the main loop has ended");
}

// What the screen shows at the place of the window `label`, as bytes.
std::string screen_at(Shell& shell, const std::string& label) {
  auto g = shell.geometry(label);
  if (!g) return {};
  // Reads the root window rather than the window's own surface, so a window that is mapped but
  // kept unseen leaves these bytes unchanged.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g->x, g->y, g->width, g->height);
  if (!shot) return {};
  // The pixels belong to the pixbuf, so they are copied into the string before it is released.
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)), gdk_pixbuf_get_byte_length(shot));
  g_object_unref(shot);
  return bytes;
}

class UnseenShowingTest : public ShellWindowShellTest {
 protected:
  void SetUp() override {
    ShellWindowShellTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // checked before the shell is used.
    if (HasFatalFailure() || IsSkipped()) return;
    windows = make_shell_window_shell(*shell, false);
    WindowBuild build;
    build.label = "small";
    build.route = "";
    build.width = 200;
    build.height = 100;
    build.position = {300, 300};
    build.transparent = false;
    // An opaque red background makes the window differ from the empty screen as soon as it is
    // really shown.
    build.background = {255, 0, 0, 255};
    ASSERT_TRUE(windows->build(build));
    // The page must have started before scripts can be run in it and before a test sets its flag;
    // a later load would lose that flag.
    ASSERT_TRUE(voxmerin::testing::pump_until([&] {
      return voxmerin::testing::run_in_page(shell->web_view("small"), "return document.body?.dataset.started === '1'",
                                            std::chrono::seconds(5)) == "true";
    }));
    // Taken before any showing, as the picture that later screenshots are compared with.
    empty_screen = screen_at(*shell, "small");
  }
  void TearDown() override {
    // The window side is detached before the base class takes down the shell it works on.
    windows->detach();
    ShellWindowShellTest::TearDown();
  }
  bool mapped() { return gtk_widget_get_mapped(shell->native_window("small")); }
  // Lets the page go on past the condition the unseen showing waits for.
  void release_page() {
    ASSERT_EQ(voxmerin::testing::run_in_page(shell->web_view("small"), "window.__drawn = true; return true"), "true");
  }

  std::shared_ptr<WindowShell> windows;
  std::string empty_screen;
  // Empty until the callback has run, then true if the page drew and false if the time limit came
  // first.
  std::optional<bool> painted;
};

TEST_F(UnseenShowingTest, ThePageDrawsWithNothingOnScreenAndTheWindowIsHiddenAgain) {
  // The 30 s limit is far beyond what the test needs, so the showing ends through release_page and
  // not through the limit.
  ASSERT_TRUE(windows->paint_unseen("small", "window.__drawn === true", std::chrono::seconds(30),
                                    [&](bool drawn) { painted = drawn; }));
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return mapped(); }));
  EXPECT_TRUE(voxmerin::testing::pump_until([&] {
    // The script's result comes back as JSON, hence the quotes inside the expected text.
    return voxmerin::testing::run_in_page(shell->web_view("small"), "return document.visibilityState") == "\"visible\"";
  })) << "the page is shown as far as it knows";
  // Gives a wrongly visible window time to reach the screen; an immediate screenshot could pass
  // too early.
  voxmerin::testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(screen_at(*shell, "small"), empty_screen) << "nothing of the window is on screen";
  // Hidden as far as its callers know: a hide leaves it until the page drew.
  ASSERT_TRUE(from_thread([&] { return windows->hide("small"); }));
  voxmerin::testing::pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(mapped());
  release_page();
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return painted.has_value(); }));
  EXPECT_TRUE(*painted);
  EXPECT_FALSE(mapped());
}

TEST_F(UnseenShowingTest, AShowingMeanwhileKeepsTheWindowWhole) {
  ASSERT_TRUE(windows->paint_unseen("small", "window.__drawn === true", std::chrono::seconds(30),
                                    [&](bool drawn) { painted = drawn; }));
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return mapped(); }));
  auto handle = windows->native_handle("small");
  ASSERT_TRUE(handle);
  // A real showing arrives while the unseen one is still waiting for the page. The end of the
  // unseen showing must then not hide the window.
  windows->show_without_activation(*handle);
  release_page();
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return painted.has_value(); }));
  EXPECT_TRUE(*painted);
  EXPECT_TRUE(mapped()) << "the showing keeps it";
  // The screen follows a showing with some delay, so the comparison is repeated until it differs.
  EXPECT_TRUE(voxmerin::testing::pump_until([&] { return screen_at(*shell, "small") != empty_screen; }))
      << "the whole window is on screen";
}

TEST_F(UnseenShowingTest, APageThatNeverGetsThereIsHiddenAtTheLimit) {
  // Nothing sets the flag here, so the 300 ms limit ends the wait and the callback gets false.
  ASSERT_TRUE(windows->paint_unseen("small", "window.__drawn === true", std::chrono::milliseconds(300),
                                    [&](bool drawn) { painted = drawn; }));
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return painted.has_value(); }));
  EXPECT_FALSE(*painted);
  EXPECT_FALSE(mapped());
  // Shown for real afterwards, it is shown whole.
  auto handle = windows->native_handle("small");
  ASSERT_TRUE(handle);
  windows->show_without_activation(*handle);
  // Whatever kept the window unseen has to be undone at the limit too, or this later showing would
  // stay invisible.
  EXPECT_TRUE(voxmerin::testing::pump_until([&] { return screen_at(*shell, "small") != empty_screen; }));
}

TEST(ThreadTimers, StopWakesTheSleepersAndRefusesNewThreads) {
  std::shared_ptr<WindowTimers> timers = make_thread_timers();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  // The sleeper uses timers through a plain pointer, so the timers must outlive it, while the flag
  // is shared and stays valid for as long as the thread holds it.
  ASSERT_TRUE(timers->spawn("voxmerin-test-sleeper", [timers = timers.get(), woke] {
    timers->sleep_for(std::chrono::minutes(5));
    *woke = true;
  }));
  // The thread may not have reached its sleep yet, so a sleep that begins after the stop has to
  // return at once as well. The sleep lasts five minutes, so waking soon can come only from the
  // stop.
  timers->stop();
  EXPECT_TRUE(eventually([&] { return woke->load(); }));
  auto refused = timers->spawn("voxmerin-test-late", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the main loop has ended");
}

}  // namespace
}  // namespace voxmerin::windows
