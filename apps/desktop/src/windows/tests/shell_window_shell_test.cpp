// The window side over a real shell at the program's end: once detached it
// refuses every call (also after the shell is gone), and the timer threads
// are woken and refused.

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
  std::optional<decltype(call())> answer;
  std::thread([&] { answer.emplace(call()); }).join();
  return std::move(*answer);
}

TEST_F(ShellWindowShellTest, ADetachedShellRefusesCallsEvenOnceTheShellIsGone) {
  std::shared_ptr<WindowShell> windows = make_shell_window_shell(*shell, false);
  EXPECT_TRUE(windows->on_main_thread());
  bool ran = false;
  ASSERT_TRUE(from_thread([&] { return windows->post([&] { ran = true; }); }));
  ASSERT_TRUE(voxmerin::testing::pump_until([&] { return ran; }));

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

TEST(ThreadTimers, StopWakesTheSleepersAndRefusesNewThreads) {
  std::shared_ptr<WindowTimers> timers = make_thread_timers();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(timers->spawn("voxmerin-test-sleeper", [timers = timers.get(), woke] {
    timers->sleep_for(std::chrono::minutes(5));
    *woke = true;
  }));
  timers->stop();
  EXPECT_TRUE(eventually([&] { return woke->load(); }));
  auto refused = timers->spawn("voxmerin-test-late", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the main loop has ended");
}

}  // namespace
}  // namespace voxmerin::windows
