/*
 * Runs the hotkey listener against a fake backend and a fake clock, covering start, stop, restart,
 * capture, the watchdog and release. Tests push HookEvents in through the control, read the
 * translated events from the output queue and check the status and the start counters. Calls that
 * block run in std::async, while the test thread sends the event or moves the clock that ends
 * them. All listeners in the process compete for one active slot, so a test can begin only if
 * earlier ones gave it back.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voxmerin/hotkey_listener/fake_hook_backend.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using Event = HotkeyListenerEvent;
using State = HotkeyListenerState;

// The flags stand in the order Ctrl, Alt, Shift, Win, followed by the key.
const HotkeyBinding kCtrlSpace{true, false, false, false, "Space"};
const HotkeyBinding kAltK{false, true, false, false, "K"};
const HotkeyBinding kF13{false, false, false, false, "F13"};

using testing::eventually;

// One listener with its own clock, backend control and output queue. Two fixtures in one test
// share nothing but the slot of the process, which is what the tests with a second fixture rely
// on.
struct Fixture {
  // Declared before the listener and so destroyed after it. The options carry just a raw pointer
  // to this clock, which must stay valid until the listener is gone.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeHookControl> control = std::make_shared<FakeHookControl>();
  HotkeyListenerPtr listener;
  std::optional<Receiver<Event>> events;

  Fixture() {
    HotkeyListenerOptions options;
    options.clock = clock.get();
    // The watchdog wakes in real time but judges age by the fake clock, so a short period makes it
    // notice a clock jump within a few milliseconds.
    options.watchdog_period = 5ms;
    options.wait_slice = 2ms;
    auto [l, rx] = new_hotkey_listener(std::make_unique<FakeHookBackend>(control), options);
    listener = std::move(l);
    // The receiver exists only once new_hotkey_listener has returned, hence the optional filled
    // here.
    events.emplace(std::move(rx));
  }

  // The limit matters only when something is missing: an empty result equals no Event, so the
  // comparison in the test then fails.
  std::optional<Event> next(std::chrono::milliseconds limit = 5s) { return testing::next_within(*events, limit); }
  // True means that 30 ms went by with the queue open and no event in it. A closed queue gives a
  // failed result and so counts as not quiet. An event that does arrive is taken off the queue.
  bool quiet() {
    auto got = events->receive_for(30ms);
    return got && !*got;
  }
  HotkeyListenerStatus status() { return hotkey_listener_status(*listener); }
};

// Slot 0 maps to the Primary events and slot 2 to the Repeat events. Of the five inputs only three
// come out: the second press of slot 0 and the release of slot 2 without a press are dropped.
TEST(HotkeyListener, DeliversPressesAndReleasesPerBinding) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, kAltK, kF13));
  EXPECT_EQ(f.status().state, State::running);
  EXPECT_EQ(f.control->second_extra, kF13);

  f.control->send(HookEvent::pressed(0));
  f.control->send(HookEvent::pressed(0));   // a second press without release
  f.control->send(HookEvent::released(2));  // a release without press
  f.control->send(HookEvent::pressed(2));
  f.control->send(HookEvent::released(0));
  EXPECT_EQ(f.next(), Event::PrimaryPressed);
  EXPECT_EQ(f.next(), Event::RepeatPressed);
  EXPECT_EQ(f.next(), Event::PrimaryReleased);
  EXPECT_TRUE(f.quiet());
  // Slot 2 is still held at this point, so active does not reflect it; the primary has been
  // released.
  EXPECT_FALSE(f.status().active);
  EXPECT_EQ(f.status().binding, kCtrlSpace);

  // Stopping with the second extra held releases it before the backend stops.
  ASSERT_TRUE(stop_hotkey_listener(*f.listener));
  EXPECT_EQ(f.next(), Event::RepeatReleased);
  EXPECT_EQ(f.status().state, State::idle);
  EXPECT_FALSE(f.status().binding);
  EXPECT_EQ(first_extra_binding(*f.listener), kAltK);  // kept until the next start
}

TEST(HotkeyListener, PressBeforeReadyIsIgnoredAndReadyTimesOut) {
  Fixture f;
  f.control->ready_on_start = false;
  auto start = std::async(std::launch::async, [&] { return start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}); });
  // Waiting for the starting state puts the press and the clock jump inside the wait of the
  // blocked start call, not before it.
  ASSERT_TRUE(eventually([&] { return f.status().state == State::starting; }));
  f.control->send(HookEvent::pressed(0));
  // Exactly the 5000 ms limit. A ready timeout leaves the listener idle rather than in error, but
  // last_error still records it in its own shorter wording.
  f.clock->advance(5s);
  auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (HotkeyListenerError{HotkeyListenerErrorKind::ReadyTimeout,
                                                 "hotkey backend did not become ready within 5000 ms"}));
  auto status = f.status();
  EXPECT_EQ(status.state, State::idle);
  EXPECT_EQ(status.last_error, "hotkey backend ready timeout");
  EXPECT_FALSE(status.binding);
  EXPECT_TRUE(f.quiet());
}

TEST(HotkeyListener, FailureWhileStartingStopsTheBackend) {
  Fixture f;
  f.control->ready_on_start = false;
  auto start = std::async(std::launch::async, [&] { return start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}); });
  ASSERT_TRUE(eventually([&] { return f.status().state == State::starting; }));
  // Unlike the timeout, a failure reported by the backend ends the wait at once without any clock
  // step, hands its kind and message to the caller and leaves the state at error.
  f.control->send(
      HookEvent::failed("failed to install keyboard hook (0)", HotkeyListenerErrorKind::BackendStartFailed));
  auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HotkeyListenerErrorKind::BackendStartFailed);
  EXPECT_EQ(result.error().message, "failed to install keyboard hook (0)");
  EXPECT_EQ(f.status().state, State::error);
  EXPECT_EQ(f.control->mode, HookBackendMode::idle);
  // The slot was given back: another listener can start.
  Fixture other;
  EXPECT_TRUE(start_hotkey_listener(*other.listener, kCtrlSpace, {}, {}));
}

TEST(HotkeyListener, OnlyOneActiveListenerPerProcess) {
  Fixture first, second;
  ASSERT_TRUE(start_hotkey_listener(*first.listener, kCtrlSpace, {}, {}));
  auto refused = start_hotkey_listener(*second.listener, kAltK, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (HotkeyListenerError{HotkeyListenerErrorKind::AlreadyActiveListener,
                                                  "only one active HotkeyListener is allowed per process"}));
  // A capture needs the slot as well, so even one with a zero timeout is refused instead of timing
  // out.
  auto capture = capture_next_hotkey(*second.listener, 0ms);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().kind, HotkeyListenerErrorKind::AlreadyActiveListener);
  first.listener.reset();  // the release frees the slot
  EXPECT_TRUE(start_hotkey_listener(*second.listener, kAltK, {}, {}));
}

TEST(HotkeyListener, RejectedSetChangesNothingAndFailedStartRollsBack) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, kAltK, {}));
  const int starts = f.control->listening_starts;
  // F13 is both primary and second extra. The set is checked before the backend is touched, so the
  // start counter stays put and the old bindings keep running.
  auto conflicting = start_hotkey_listener(*f.listener, kF13, {}, HotkeyBinding{false, false, false, false, "F13"});
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().message, "hotkey bindings must differ and cannot have a modifier-only prefix");
  EXPECT_EQ(f.control->listening_starts, starts);
  EXPECT_EQ(f.status().state, State::running);

  // The backend refuses F13: the previous bindings come back.
  f.control->start_result = [](const HotkeyBinding* primary) -> Result<void, HotkeyListenerError> {
    // Refuses by key, so the attempt with F13 fails while the roll-back to Ctrl+Space passes
    // through the same function. The pointer can be null, hence the test before it is read.
    if (primary && primary->key == "F13")
      return Err(HotkeyListenerError{HotkeyListenerErrorKind::InvalidHotkey, "unsupported Windows hotkey key: F13"});
    return Ok{};
  };
  auto failed = start_hotkey_listener(*f.listener, kF13, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unsupported Windows hotkey key: F13");
  EXPECT_EQ(f.status().state, State::running);
  EXPECT_EQ(f.status().binding, kCtrlSpace);
  // The roll-back restores the extras too, not just the primary.
  EXPECT_EQ(f.control->first_extra, kAltK);

  // When the roll-back fails too, its error is the answer.
  f.control->start_result = [](const HotkeyBinding*) -> Result<void, HotkeyListenerError> {
    // Refusing every start makes the new set and the roll-back fail alike, which leaves the
    // listener in error instead of running.
    return Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "no display"});
  };
  auto both = start_hotkey_listener(*f.listener, kF13, {}, {});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "no display");
  EXPECT_EQ(f.status().state, State::error);
}

// Recovery restarts are limited to one per 10 s; a call that comes too early reports success but
// starts nothing. Resets are not limited, so two in a row raise the count from base + 2 to base +
// 4.
TEST(HotkeyListener, RestartReasonsAndRateLimit) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  const int base = f.control->listening_starts;
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartListenerRecovery));
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartListenerRecovery));
  EXPECT_EQ(f.control->listening_starts, base + 1);
  f.clock->advance(9999ms);
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartListenerRecovery));
  EXPECT_EQ(f.control->listening_starts, base + 1);
  // Now 10000 ms have passed since the restart that took effect. The skipped call at 9999 ms did
  // not begin a new window, otherwise this one would be skipped too.
  f.clock->advance(1ms);
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartListenerRecovery));
  EXPECT_EQ(f.control->listening_starts, base + 2);
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartReset));
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartReset));
  EXPECT_EQ(f.control->listening_starts, base + 4);

  ASSERT_TRUE(stop_hotkey_listener(*f.listener));
  // After a stop there is nothing to resume: the call succeeds, but the listener stays idle and
  // the backend is not started.
  ASSERT_TRUE(restart_hotkey_listener(*f.listener, kRestartResume));
  EXPECT_EQ(f.status().state, State::idle);
  EXPECT_EQ(f.control->listening_starts, base + 4);
}

TEST(HotkeyListener, FailedStopKeepsPrimaryAndSlot) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  // The result for the next stop of the backend, which makes the stop below fail.
  f.control->stop_results.push_back(
      Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStopFailed, "hotkey hook thread did not stop in time"}));
  auto stopped = stop_hotkey_listener(*f.listener);
  ASSERT_FALSE(stopped);
  auto status = f.status();
  EXPECT_EQ(status.state, State::error);
  EXPECT_EQ(status.binding, kCtrlSpace);
  EXPECT_EQ(status.last_error, "hotkey hook thread did not stop in time");
  Fixture other;
  // With its hook thread possibly still alive, the first listener keeps the slot, so a second one
  // cannot start. A failure during start, by contrast, gives the slot back.
  EXPECT_FALSE(start_hotkey_listener(*other.listener, kCtrlSpace, {}, {}));
}

TEST(HotkeyListener, StaleHeartbeatEntersErrorAndFreesTheSlot) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  f.control->send(HookEvent::pressed(0));
  ASSERT_EQ(f.next(), Event::PrimaryPressed);
  // One millisecond short of the limit. The quiet check that follows gives the watchdog several
  // rounds in which it must not act; the next millisecond makes 3000 and trips it.
  f.clock->advance(2999ms);
  EXPECT_TRUE(f.quiet());
  EXPECT_EQ(f.status().state, State::running);
  f.clock->advance(1ms);
  // The held press is released before the error, so whoever reads the queue is not left with a key
  // that seems stuck.
  EXPECT_EQ(f.next(), Event::PrimaryReleased);
  // The watchdog works on its own thread, and the error state may show before the backend has
  // stopped, so both are polled together. The mode is read under the lock of the control for the
  // same reason.
  ASSERT_TRUE(eventually([&] {
    return f.status().state == State::error &&
           f.control->locked([&] { return f.control->mode; }) == HookBackendMode::idle;
  }));
  EXPECT_EQ(f.status().last_error, "hotkey backend heartbeat is stale after 3000 ms");
  Fixture other;
  // Polled because the slot may come free slightly later than the state changes.
  EXPECT_TRUE(eventually([&] { return start_hotkey_listener(*other.listener, kCtrlSpace, {}, {}).ok(); }));
}

TEST(HotkeyListener, HeartbeatsKeepItRunning) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  // Five rounds of 2 s make 10 s, far beyond the 3000 ms limit, yet no gap between heartbeats
  // reaches it.
  for (int i = 0; i < 5; ++i) {
    f.clock->advance(2s);
    f.control->send(HookEvent::heartbeat());
    // A press behind the heartbeat comes out only once the heartbeat was handled.
    f.control->send(HookEvent::pressed(0));
    ASSERT_EQ(f.next(), Event::PrimaryPressed);
    f.control->send(HookEvent::released(0));
    ASSERT_EQ(f.next(), Event::PrimaryReleased);
    std::this_thread::sleep_for(20ms);  // a few watchdog rounds on the fresh heartbeat
    EXPECT_EQ(f.status().state, State::running);
  }
}

TEST(HotkeyListener, FailedWhileHeldReleasesFirst) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  f.control->send(HookEvent::pressed(0));
  ASSERT_EQ(f.next(), Event::PrimaryPressed);
  f.control->send(HookEvent::failed("hotkey message loop failed (104)", HotkeyListenerErrorKind::BackendStartFailed));
  EXPECT_EQ(f.next(), Event::PrimaryReleased);
  // The release can be read before the state has changed, so the state is polled rather than
  // checked once.
  ASSERT_TRUE(eventually([&] { return f.status().state == State::error; }));
  EXPECT_EQ(f.status().last_error, "hotkey message loop failed (104)");
}

// Each block has its own fixture, destroyed at the closing brace, so the slot is free again for
// the next block.
TEST(HotkeyListener, CaptureOutcomes) {
  {
    Fixture f;
    ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
    auto capture = std::async(std::launch::async, [&] { return capture_next_hotkey(*f.listener, 10s); });
    ASSERT_TRUE(eventually([&] {
      // The listener was already running, so a sink alone could be the one from listening.
      // Counting the capture start as well makes sure that the events below reach the capture.
      return f.control->locked([&] { return f.control->capture_starts == 1 && static_cast<bool>(f.control->sink); });
    }));
    f.control->send(HookEvent::pressed(0));  // binding presses are not delivered while capturing
    f.control->send(HookEvent::captured("K", {true, false, true, false}));
    auto outcome = capture.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, HotkeyCaptureOutcome::Kind::captured);
    EXPECT_EQ(outcome->binding, (HotkeyBinding{true, false, true, false, "K"}));
    // A capture ends the earlier listening for good: the bindings are not restored, and the caller
    // has to start again.
    EXPECT_EQ(f.status().state, State::idle);
    EXPECT_FALSE(f.status().binding);
    EXPECT_TRUE(f.quiet());
  }
  {
    Fixture f;
    auto outcome = capture_next_hotkey(*f.listener, 0ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, HotkeyCaptureOutcome::Kind::timed_out);
    // A zero timeout still starts the backend once and stops it again before returning.
    EXPECT_EQ(f.control->capture_starts, 1);
    EXPECT_EQ(f.control->mode, HookBackendMode::idle);
  }
  {
    Fixture f;
    // The backend never gets ready here. For a capture this ends as a normal timed_out outcome
    // when its own 10 s are over, not as a ReadyTimeout error.
    f.control->ready_on_start = false;
    auto capture = std::async(std::launch::async, [&] { return capture_next_hotkey(*f.listener, 10s); });
    ASSERT_TRUE(eventually([&] { return f.status().state == State::capturing; }));
    f.clock->advance(10s);
    auto outcome = capture.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, HotkeyCaptureOutcome::Kind::timed_out);
    Fixture other;  // slot released
    EXPECT_TRUE(start_hotkey_listener(*other.listener, kCtrlSpace, {}, {}));
  }
  {
    Fixture f;
    auto capture = std::async(std::launch::async, [&] { return capture_next_hotkey(*f.listener, 10s); });
    ASSERT_TRUE(eventually([&] { return f.status().state == State::capturing; }));
    // Stopping from another thread wakes the blocked capture, which returns cancelled as a
    // successful outcome rather than as an error.
    ASSERT_TRUE(stop_hotkey_listener(*f.listener));
    auto outcome = capture.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, HotkeyCaptureOutcome::Kind::cancelled);
  }
  {
    Fixture f;
    auto capture = std::async(std::launch::async, [&] { return capture_next_hotkey(*f.listener, 10s); });
    // The capturing state may be visible before the backend has its sink, so the test waits for
    // both before it sends the failure.
    ASSERT_TRUE(eventually([&] {
      return f.status().state == State::capturing &&
             f.control->locked([&] { return static_cast<bool>(f.control->sink); });
    }));
    f.control->send(HookEvent::failed("hotkey message loop failed (5)", HotkeyListenerErrorKind::BackendStartFailed));
    auto outcome = capture.get();
    ASSERT_FALSE(outcome);
    // The message passes through unchanged, but the kind becomes CaptureFailed whatever the
    // backend reported.
    EXPECT_EQ(outcome.error(),
              (HotkeyListenerError{HotkeyListenerErrorKind::CaptureFailed, "hotkey message loop failed (5)"}));
    EXPECT_EQ(f.status().state, State::error);
  }
}

TEST(HotkeyListener, ReleaseClosesTheOutputQueueAndStopsTheBackend) {
  Fixture f;
  ASSERT_TRUE(start_hotkey_listener(*f.listener, kCtrlSpace, {}, {}));
  f.control->send(HookEvent::pressed(0));
  ASSERT_EQ(f.next(), Event::PrimaryPressed);
  // The fixture owns the receiver separately, so it outlives the listener and can still deliver
  // the release of the held press.
  f.listener.reset();
  EXPECT_EQ(f.next(), Event::PrimaryReleased);
  // The queue closes once both listener threads have ended.
  EXPECT_TRUE(eventually([&] {
    // A timeout on an open queue is a good result without an event, so only a closed queue makes
    // this fail and ends the polling.
    auto got = f.events->receive_for(1ms);
    return !got.ok();
  }));
  EXPECT_EQ(f.control->mode, HookBackendMode::idle);
}

}  // namespace
}  // namespace voxmerin
