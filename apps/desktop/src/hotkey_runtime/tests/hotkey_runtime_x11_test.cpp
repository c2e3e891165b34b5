// gtest before Xlib: Xlib's macros (None, Bool, ...) break gtest's headers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_runtime_host.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/testing/fake_logind.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/private_xvfb.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntimeHost;

using testing::eventually;

// Couples a real X11 hook backend to fake core services and a fake host, so the tests press real
// keys or send real bus signals and then read what the runtime asked of the fakes. The constructor
// only builds the runtime; a test calls start_hotkey_runtime itself, after it has changed the
// host, for example by setting monitor_factory. The runtime's threads share both fakes with the
// test, so access while it runs goes through locked(). The destructor stops the runtime and checks
// that no thread is left.
struct RealRuntime {
  std::shared_ptr<testing::FakeCoreServices> core = std::make_shared<testing::FakeCoreServices>();
  std::shared_ptr<FakeRuntimeHost> host = std::make_shared<FakeRuntimeHost>();
  HotkeyRuntimePtr ctx;
  explicit RealRuntime(std::string display = {}, std::chrono::milliseconds watchdog = 50ms) {
    // The display name is captured by copy, since the factory can run after the constructor's
    // parameter is gone.
    host->backend_factory = [display] { return make_x11_hook_backend(display); };
    HotkeyRuntimeOptions options;
    options.watchdog_period = watchdog;
    ctx = make_hotkey_runtime(core, host, options);
  }
  ~RealRuntime() {
    core->locked([&] { core->shutting = true; });
    // Every thread the runtime started ends in time: none is let go.
    EXPECT_TRUE(stop_hotkey_runtime(ctx, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(ctx->threads.threads.empty());
  }
  // Copies the kinds under the host's lock. The list is cumulative since the fixture was built, so
  // the tests compare growing totals.
  std::vector<std::string> request_kinds() {
    return host->locked([&] {
      std::vector<std::string> kinds;
      for (auto& [kind, _] : host->requests) kinds.push_back(kind);
      return kinds;
    });
  }
};

TEST(HotkeyRuntimeX11, XdotoolHotkeyInHoldAndToggleModes) {
  VOXMERIN_NEED_ENV("DISPLAY");
  RealRuntime r;
  start_hotkey_runtime(r.ctx);
  ASSERT_FALSE(r.host->locked([&] { return r.host->error_text; }));
  ASSERT_EQ(std::system("xdotool key ctrl+space"), 0);
  // In hold mode the press gives "start" and the release "stop", so one xdotool call adds two
  // requests. Waiting for both keeps the first release from being handled after the switch to
  // toggle mode.
  ASSERT_TRUE(eventually([&] { return r.request_kinds().size() == 2; }));
  r.host->locked([&] { r.host->settings.hotkey_mode = HotkeyMode::Toggle; });
  ASSERT_EQ(std::system("xdotool key ctrl+space"), 0);
  ASSERT_TRUE(eventually([&] { return r.request_kinds().size() == 3; }));
  // Leaves time for a stray fourth request, such as one from the key's release, to show up before
  // the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.request_kinds(), (std::vector<std::string>{"start", "stop", "toggle"}));
}

TEST(HotkeyRuntimeX11, LostXServerGivesOneFailureAndARecoveryNotAnExit) {
  VOXMERIN_NEED_ENV("DISPLAY");
  testing::PrivateXvfb server;
  ASSERT_TRUE(server.start()) << server.error();
  // The runtime gets the private server's display, so the kill below leaves the server behind
  // DISPLAY running.
  RealRuntime r(server.display());
  start_hotkey_runtime(r.ctx);
  ASSERT_EQ(read_hotkey_runtime_status(r.ctx)->listener.state, HotkeyListenerState::running);
  ASSERT_TRUE(server.kill()) << server.error();
  // The watchdog sees the failed listener and recovers; with no X server the recovery fails, once told.
  ASSERT_TRUE(eventually([&] { return r.core->locked([&] { return !r.core->notices.empty(); }); }));
  // With the 50 ms watchdog period, 3 s has room for about 60 rounds.
  std::this_thread::sleep_for(3s);  // more watchdog rounds: no further notice for the same cause
  auto notices = r.core->locked([&] { return r.core->notices; });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "hotkey_recovery_failed");
  auto error = r.host->locked([&] { return r.host->error_text; });
  ASSERT_TRUE(error);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error->rfind("trigger=listener_recovery; ", 0), 0u) << *error;
  EXPECT_NE(error->find("failed to install keyboard hook"), std::string::npos) << *error;
}

TEST(HotkeyRuntimeX11, FakeLogindDrivesLockAndResume) {
  VOXMERIN_NEED_ENV("DISPLAY");
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.start());
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.start(bus.address));
  testing::LoopThread main_loop;  // stands for the shell's main thread

  // Declared after the bus, logind and loop, so it is destroyed first and the runtime stops while
  // they still exist.
  RealRuntime r;
  r.host->monitor_factory = [&](platform::SessionEventHandler handler) {
    // The monitor is started on the loop's own thread, whose context it is given.
    return main_loop.run([&] {
      platform::LogindMonitorOptions options;
      // Both addresses name the one private bus, which keeps the test off the machine's real
      // buses.
      options.system_bus_address = bus.address;
      options.session_bus_address = bus.address;
      return platform::start_logind_session_monitor(main_loop.context, std::move(handler), options);
    });
  };
  start_hotkey_runtime(r.ctx);
  ASSERT_TRUE(r.core->locked([&] { return r.core->reports.empty(); }));

  logind.session("Lock");
  ASSERT_TRUE(eventually([&] { return r.request_kinds() == std::vector<std::string>{"stop"}; }));
  EXPECT_EQ(r.host->locked([&] { return r.host->requests[0].second; }),
            (core::RecordingRequest{std::nullopt, "system"}));
  logind.session("Unlock");
  ASSERT_TRUE(eventually([&] { return r.core->has_log("hotkey_resume_recovery_succeeded"); }));
  auto recent = recent_hotkey_resume_recovery(r.ctx);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->trigger, HotkeyRecoveryTrigger::unlock_screen);
  EXPECT_EQ(recent->succeeded, true);

  std::this_thread::sleep_for(2100ms);  // past the admission window
  logind.sleep(true);
  ASSERT_TRUE(eventually([&] { return r.request_kinds().size() == 2; }));
  logind.sleep(false);
  // The unlock's record already has succeeded == true, so the wait must also see the trigger
  // change to resume.
  ASSERT_TRUE(eventually([&] {
    auto resume = recent_hotkey_resume_recovery(r.ctx);
    return resume && resume->trigger == HotkeyRecoveryTrigger::resume && resume->succeeded == true;
  }));
  EXPECT_EQ(
      r.host->locked([&] { return r.host->microphone; }),
      (std::vector<std::string>{"invalidate:unlock", "prime:unlock_screen", "invalidate:resume", "prime:resume"}));
  // The hotkey still works after the recoveries.
  ASSERT_EQ(std::system("xdotool key ctrl+space"), 0);
  // Two stops came from the lock and the sleep; the hold-mode press and release bring the total to
  // four.
  ASSERT_TRUE(eventually([&] { return r.request_kinds().size() == 4; }));

  {
    // The monitor is released on the thread that created it, with monitor_mutex held because the
    // runtime shares this pointer.
    std::lock_guard lock(r.ctx->monitor_mutex);
    main_loop.run([&] {
      r.ctx->resume_monitor.reset();
      return 0;
    });
  }
}

}  // namespace
}  // namespace voxmerin
