/*
 * Runs the logind monitor against a fake logind on a private bus that serves as both system and
 * session bus. Events travel from the monitor's loop thread through a channel to the test, which
 * checks their order. A second test covers a bus that cannot be reached.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/platform/session_monitor.hpp"
#include "voxmerin/testing/fake_logind.hpp"

namespace voxmerin::platform {
namespace {

using namespace std::chrono_literals;

using testing::connect_to;
using testing::FakeLogind;
using testing::kSessionPath;
using testing::LoopThread;
using testing::PrivateBus;

TEST(LogindSessionMonitor, TurnsLogindSignalsIntoSessionEvents) {
  PrivateBus bus;
  ASSERT_TRUE(bus.start());
  FakeLogind logind;
  ASSERT_TRUE(logind.start(bus.address));

  auto [tx, rx] = make_channel<SessionEvent>();
  LoopThread monitor_loop;
  LogindMonitorOptions options;
  options.system_bus_address = bus.address;
  options.session_bus_address = bus.address;
  auto monitor = monitor_loop.run([&] {
    return start_logind_session_monitor(
        monitor_loop.context, [tx = tx](SessionEvent e) mutable { (void)tx.send(e); }, options);
  });
  ASSERT_TRUE(monitor) << monitor.error();

  // Waits at most 5 seconds; a timeout or a closed channel gives nullopt, so a missing event fails
  // the comparison instead of hanging the test.
  auto next = [&rx = rx]() -> std::optional<SessionEvent> {
    auto got = rx.receive_for(5s);
    if (!got || !*got) return std::nullopt;
    return **got;
  };

  logind.session("Lock");
  EXPECT_EQ(next(), SessionEvent::lock);
  logind.session("Lock");    // already locked: no second event
  logind.locked_hint(true);  // the same lock, told by the locker
  logind.session("Unlock");
  // A second lock event from either repeat above would arrive here ahead of the unlock.
  EXPECT_EQ(next(), SessionEvent::unlock);
  logind.locked_hint(true);  // a locker that locks by itself
  EXPECT_EQ(next(), SessionEvent::lock);
  logind.locked_hint(false);
  EXPECT_EQ(next(), SessionEvent::unlock);
  logind.sleep(true);
  EXPECT_EQ(next(), SessionEvent::suspend);
  logind.sleep(false);
  EXPECT_EQ(next(), SessionEvent::resume);

  // Another client cannot pose as logind.
  GDBusConnection* impostor = connect_to(bus.address);
  ASSERT_NE(impostor, nullptr);
  logind.emit(impostor, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  logind.emit(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  // Serves as a marker: an event caused by the impostor's earlier signals would be received before
  // this resume.
  logind.sleep(false);
  EXPECT_EQ(next(), SessionEvent::resume);  // the real one, and nothing before it
  EXPECT_FALSE(rx.receive_for(200ms).value_or(std::nullopt));
  g_object_unref(impostor);
  // Unsubscribes through the loop that delivers the callbacks, so none runs during the
  // destruction.
  monitor_loop.run([&] {
    monitor->reset();
    return 0;
  });
}

TEST(LogindSessionMonitor, NoBusIsAnError) {
  LogindMonitorOptions options;
  options.system_bus_address = "unix:path=/nonexistent/voxmerin-bus";
  auto monitor = start_logind_session_monitor(
      nullptr, [](SessionEvent) {}, options);
  ASSERT_FALSE(monitor);
  // Only the prefix is compared, because the rest is GLib's own error text.
  EXPECT_EQ(monitor.error().rfind("cannot connect to the system bus: ", 0), 0u) << monitor.error();
}

}  // namespace
}  // namespace voxmerin::platform
