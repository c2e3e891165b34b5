/*
 * Drives the hotkey runtime through its public calls and some of its internals, with fake core
 * services, a fake host and fake hook backends. A test sends hook events or session events into
 * the fakes, the runtime's own threads carry them on, and the test waits with eventually() before
 * it reads what the fakes recorded. Two threads of state run through the tests: the dispatch
 * generation, which tells a replaced listener from one restarted in place, and the count of
 * backends, which shows the same from the host's side. Time for admission and backoff is moved by
 * hand on a fake clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_runtime_host.hpp"
#include "runtime_internal.hpp"
#include "voxmerin/testing/eventually.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntimeHost;

// Has to equal the binding that the fake host's parse_hotkey gives for "Ctrl+Space", because the
// start test compares the two.
const HotkeyBinding kCtrlSpace{true, false, false, false, "Space"};
const HotkeyBinding kAltK{false, true, false, false, "K"};
const HotkeyBinding kF13{false, false, false, false, "F13"};

using testing::eventually;

// Holds one runtime with its fakes for the length of a test. The options carry raw pointers to
// both clocks, so the clocks are declared before ctx and outlive it. Nothing starts in the
// constructor except what make_hotkey_runtime does: a test first sets up the host and then calls
// start_hotkey_runtime itself.
struct Runtime {
  std::shared_ptr<testing::FakeCoreServices> core = std::make_shared<testing::FakeCoreServices>();
  std::shared_ptr<FakeRuntimeHost> host = std::make_shared<FakeRuntimeHost>();
  FakeClock clock;           // the runtime's: admission, backoff, resume record
  FakeClock listener_clock;  // the listeners': stands still, so no heartbeat goes stale
  HotkeyRuntimePtr ctx;

  // No watchdog unless a period is given: the other tests drive recoveries by hand.
  explicit Runtime(std::optional<std::chrono::milliseconds> watchdog_period = std::nullopt) {
    HotkeyRuntimeOptions options;
    options.clock = &clock;
    options.listener.clock = &listener_clock;
    options.listener.watchdog_period = 5ms;
    options.listener.wait_slice = 2ms;
    options.start_watchdog = watchdog_period.has_value();
    // The hour is only a filler for when no period was given; start_watchdog is false then.
    options.watchdog_period = watchdog_period.value_or(1h);
    ctx = make_hotkey_runtime(core, host, options);
  }
  ~Runtime() {
    // Set before the stop, so that a dispatch loop ending from here on finds its claim refused, as
    // it is in DispatchGenerationsAndClaims, and does not take the ending for a failure.
    core->locked([&] { core->shutting = true; });
    // Every thread the runtime started ends in time: none is let go.
    EXPECT_TRUE(stop_hotkey_runtime(ctx, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(ctx->threads.threads.empty());
  }
  std::shared_ptr<FakeHookControl> backend(std::size_t i) { return host->backend(i); }
  std::size_t requests() {
    return host->locked([&] { return host->requests.size(); });
  }
  std::uint64_t generation() {
    std::lock_guard lock(ctx->runtime.lock);
    return ctx->runtime.dispatch_generation;
  }
  // A missing listener reads as idle, the same as a stopped one. Tests that must tell them apart
  // ask read_hotkey_runtime_status first.
  HotkeyListenerState state() {
    auto status = read_hotkey_runtime_status(ctx);
    return status ? status->listener.state : HotkeyListenerState::idle;
  }
  // Does not tell a finished run from one that was never admitted. Waiting on it proves something
  // only after a call that is known to have admitted a run; otherwise it has to be paired with a
  // second condition, as the refused main thread test does with the generation.
  bool recovery_idle() {
    std::lock_guard lock(ctx->recovery.mutex);
    return !ctx->recovery.running;
  }
  // From now on no backend can start (the X server is gone, say), and the
  // running one fails.
  void fail_every_backend() {
    auto no_display = [](const HotkeyBinding*) -> Result<void, HotkeyListenerError> {
      return Err(
          HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "failed to install keyboard hook (0)"});
    };
    // Both ways back are closed before the failure is sent: configure_backend covers backends made
    // later, and the start_result of backend 0 covers a restart in place. If the event went first,
    // a recovery could still restart the old backend and succeed.
    host->configure_backend = [no_display](FakeHookControl& control) { control.start_result = no_display; };
    backend(0)->start_result = no_display;
    backend(0)->send(
        HookEvent::failed("hotkey message loop failed (104)", HotkeyListenerErrorKind::BackendStartFailed));
  }
};

// Sends press and release once in hold mode and once in toggle mode. The four events should give
// start, stop, toggle and nothing, while each still leaves its three log entries.
TEST(HotkeyRuntime, PrimaryHotkeyUnderHoldAndToggle) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  ASSERT_EQ(r.state(), HotkeyListenerState::running);
  auto control = r.backend(0);
  // The number in a hook event is the slot of the binding: 0 is the primary hotkey, and 2 is the
  // repeat hotkey in the tests further down.
  control->send(HookEvent::pressed(0));
  control->send(HookEvent::released(0));
  // Both hold events must be handled before the mode changes. The mode is read when an event is
  // handled, not when it is sent, so a late release would otherwise be treated as a toggle
  // release.
  ASSERT_TRUE(eventually([&] { return r.requests() == 2; }));
  r.host->locked([&] { r.host->settings.hotkey_mode = HotkeyMode::Toggle; });
  control->send(HookEvent::pressed(0));
  control->send(HookEvent::released(0));
  // Waits on the log and not on the requests, because the toggle release never makes a request.
  // Two hold events and two toggle events give four handled entries.
  ASSERT_TRUE(eventually([&] {
    return r.core->has_log("recording_hotkey_handled") && r.core->locked([&] {
      int handled = 0;
      for (auto& l : r.core->logs) handled += l.event == "recording_hotkey_handled";
      return handled == 4;
    });
  }));
  // Leaves time for a wrong fourth request to turn up before the count below is taken.
  std::this_thread::sleep_for(20ms);

  auto requests = r.host->locked([&] { return r.host->requests; });
  ASSERT_EQ(requests.size(), 3u);  // the toggle release makes no request
  EXPECT_EQ(requests[0].first, "start");
  EXPECT_EQ(requests[1].first, "stop");
  EXPECT_EQ(requests[2].first, "toggle");
  EXPECT_EQ(requests[0].second.source, "hotkey");
  // Each event takes the next request id, including one that ends in no request. With a start at
  // n, the stop has n+1, the toggle n+2 and the ignored release n+3, which is the id expected in
  // the last log entry.
  EXPECT_EQ(*requests[1].second.request_id, *requests[0].second.request_id + 1);

  // Each event: received, dispatch started (no mode), handled (with mode and action).
  auto logs = r.core->locked([&] { return r.core->logs; });
  // Four events with three entries each. Entry i belongs to event i / 3 and stage i % 3, so entry
  // 11 is the handled stage of the toggle release and entry 2 that of the first press.
  ASSERT_EQ(logs.size(), 12u);
  const char* order[] = {"recording_hotkey_received", "recording_hotkey_dispatch_started", "recording_hotkey_handled"};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].event, order[i % 3]);
    EXPECT_EQ(logs[i].message, "primary recording hotkey");
  }
  const LogFields handled_toggle_release = {{"action", json::Value("Ignore")},
                                            {"key_event", json::Value("released")},
                                            {"mode", json::Value("toggle")},
                                            {"request_id", json::Value(*requests[2].second.request_id + 1)}};
  EXPECT_EQ(logs[11].fields, handled_toggle_release);
  EXPECT_TRUE(logs[0].fields->at("action").is_null());  // no action before the mode is read
  EXPECT_EQ(logs[2].fields->at("action"), json::Value("Start"));
}

// Starts the runtime with a bad setting or a backend that cannot start, and checks both what
// listener is left and how the user is told. An expected failure ends in the error log, an
// unexpected one in a report with a diagnostic; both give the same notice.
TEST(HotkeyRuntime, StartFailures) {
  struct Case {
    const char* name;
    std::string hotkey;
    std::optional<std::string> quick_add;
    bool backend_fails;
    bool listener_expected;
    // Compared only as the beginning of the host's error text. When it is null, the test wants no
    // error text and no notice at all.
    const char* error_prefix;  // none: started without an error
    bool expected;
  };
  // The first two cases differ on purpose: a bad primary text still leaves a listener running on
  // Ctrl+Space and says nothing to the user, while a bad quick-add text leaves no listener and is
  // told as an expected error.
  const std::vector<Case> cases = {
      {"unparsable primary falls back to Ctrl+Space", "Ctrl+Foo", std::nullopt, false, true, nullptr, false},
      {"unparsable quick-add is expected", "Ctrl+Space", "Foo+", false, false, "InvalidHotkey: ", true},
      {"a backend failure is reported", "Ctrl+Space", std::nullopt, true, false, "BackendStartFailed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r;
    r.host->settings.hotkey = c.hotkey;
    r.host->settings.quick_add_replacement_hotkey = c.quick_add;
    if (c.backend_fails)
      r.host->configure_backend = [](FakeHookControl& control) {
        control.start_result = [](const HotkeyBinding*) -> Result<void, HotkeyListenerError> {
          return Err(
              HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "failed to install keyboard hook (0)"});
        };
      };
    start_hotkey_runtime(r.ctx);
    EXPECT_EQ(read_hotkey_runtime_status(r.ctx).has_value(), c.listener_expected);
    if (c.listener_expected) {
      EXPECT_EQ(read_hotkey_runtime_status(r.ctx)->listener.binding, kCtrlSpace);
    }
    // Takes copies under the two locks, one after the other. The tuple holds the error text at 0,
    // the notices at 1, the reports at 2 and the logged errors at 3.
    auto host = std::tuple_cat(std::make_tuple(r.host->locked([&] { return r.host->error_text; })), r.core->locked([&] {
      return std::make_tuple(r.core->notices, r.core->reports, r.core->logged_errors);
    }));
    if (!c.error_prefix) {
      EXPECT_FALSE(std::get<0>(host));
      EXPECT_TRUE(std::get<1>(host).empty());
      continue;
    }
    ASSERT_TRUE(std::get<0>(host));
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // the text begins with the prefix.
    EXPECT_EQ(std::get<0>(host)->rfind(c.error_prefix, 0), 0u) << *std::get<0>(host);
    ASSERT_EQ(std::get<1>(host).size(), 1u);
    const auto& notice = std::get<1>(host)[0];
    EXPECT_EQ(notice.code, "hotkey_start_failed");
    EXPECT_EQ(notice.message, "Не удалось включить горячую клавишу.");
    EXPECT_EQ(notice.recovery, "Откройте настройки и выберите другую комбинацию.");
    EXPECT_EQ(notice.kind, c.expected ? AppErrorKind::Expected : AppErrorKind::Unexpected);
    EXPECT_EQ(notice.diagnostic.has_value(), !c.expected);  // an unexpected failure carries its Diagnostic
    EXPECT_EQ(std::get<2>(host).empty(), c.expected);       // expected failures are logged, not reported
    EXPECT_EQ(std::get<3>(host).size(), c.expected ? 1u : 0u);
  }
}

TEST(HotkeyRuntime, AnotherActiveListenerIsExpectedAndMonitorFailureIsReported) {
  // Only one listener can be active at a time, and this one is outside the runtime. It is declared
  // before r and so stays active until r has been torn down, which makes the runtime's own start
  // fail with AlreadyActiveListener.
  auto [other, events] = new_hotkey_listener(std::make_unique<FakeHookBackend>(std::make_shared<FakeHookControl>()));
  ASSERT_TRUE(start_hotkey_listener(*other, kF13, {}, {}));
  Runtime r;
  r.host->monitor_fails = true;
  start_hotkey_runtime(r.ctx);
  auto text = r.host->locked([&] { return r.host->error_text; });
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("AlreadyActiveListener:", 0), 0u);
  auto reports = r.core->locked([&] { return r.core->reports; });
  // One report and not two: the refusal by the other listener is an expected failure, so only the
  // monitor's failure is reported, with the text the host returned.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            std::make_pair(std::string("hotkey_resume_monitor_failed"), std::string("widget window is unavailable")));
}

// Sets the generation fields by hand, without any listener, to check who may act for a generation.
// A dispatch thread is refused for an old generation, and a claim holds only for the generation
// that is both current and the last one stopped.
TEST(HotkeyRuntime, DispatchGenerationsAndClaims) {
  Runtime r;
  {
    std::lock_guard lock(r.ctx->runtime.lock);
    r.ctx->runtime.dispatch_generation = 4;
  }
  auto [tx, rx] = make_channel<HotkeyListenerEvent>();
  auto refused = start_hotkey_dispatch_thread(r.ctx, 3, std::move(rx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "hotkey dispatch generation 3 is no longer current");

  // The arguments are the current and the last stopped generation. With 5 and 5, generation 5 can
  // be claimed, and claimed again. With 6 and 5, it has been replaced and the claim fails. With 6
  // and 7, generation 6 is refused although it is current, because a different one is recorded as
  // stopped.
  auto set = [&](std::uint64_t current, std::uint64_t stopped) {
    std::lock_guard lock(r.ctx->runtime.lock);
    r.ctx->runtime.dispatch_generation = current;
    r.ctx->runtime.stopped_dispatch_generation = stopped;
  };
  set(5, 5);
  EXPECT_TRUE(claim_stopped_dispatch_generation(r.ctx, 5));
  EXPECT_TRUE(claim_stopped_dispatch_generation(r.ctx, 5));
  set(6, 5);
  EXPECT_FALSE(claim_stopped_dispatch_generation(r.ctx, 5));
  set(6, 7);
  EXPECT_FALSE(claim_stopped_dispatch_generation(r.ctx, 6));
  EXPECT_FALSE(claim_stopped_dispatch_generation(r.ctx, 0));
  set(5, 0);
  // While the program shuts down even the current generation cannot be claimed, so no recovery
  // follows from a loop that ends at exit.
  r.core->shutting = true;
  EXPECT_FALSE(claim_stopped_dispatch_generation(r.ctx, 5));

  EXPECT_EQ(format_hotkey_listener_status(std::nullopt), "unavailable");
  EXPECT_EQ(format_hotkey_listener_status(
                HotkeyListenerStatus{"x", std::nullopt, false, HotkeyListenerState::error, std::nullopt}),
            "state=error; active=false; last_error=x");
}

// Walks through the choices of a reset, from the cheapest to the most costly: do nothing, rebind
// the running backend, or replace listener and dispatch thread. The generation goes up only in the
// last case.
TEST(HotkeyRuntime, ResetInPlaceOrByReplacement) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  const auto g1 = r.generation();
  auto control = r.backend(0);

  // Unchanged settings: nothing is restarted.
  const int starts = control->listening_starts;
  ASSERT_TRUE(reset_hotkey_listener(r.ctx, "Ctrl+Space", std::nullopt, std::nullopt));
  EXPECT_EQ(control->listening_starts, starts);

  // Only the repeat hotkey changes: applied in place, same generation.
  ASSERT_TRUE(reset_hotkey_listener(r.ctx, "Ctrl+Space", std::nullopt, kF13));
  EXPECT_EQ(control->listening_starts, starts + 1);
  // The repeat binding lands in the second extra slot even though no quick-add hotkey is set, so
  // its slot number does not shift. This fits the events with number 2 used for the repeat hotkey.
  EXPECT_EQ(control->second_extra, kF13);
  EXPECT_EQ(r.generation(), g1);
  EXPECT_EQ(r.host->backend_count(), 1u);

  // A stopped dispatch loop: replaced even with unchanged bindings; the new generation dispatches.
  {
    std::lock_guard lock(r.ctx->runtime.lock);
    // Only marks the loop as ended; the thread itself was not stopped. The reset goes by this
    // record, and a listener whose events nobody would read is not kept even if its bindings are
    // right.
    r.ctx->runtime.stopped_dispatch_generation = r.ctx->runtime.dispatch_generation;
  }
  ASSERT_TRUE(reset_hotkey_listener(r.ctx, "Ctrl+Space", std::nullopt, kF13));
  EXPECT_EQ(r.host->backend_count(), 2u);
  EXPECT_EQ(r.generation(), g1 + 1);
  // Sent through the new backend, so the request that follows shows that the new generation's
  // dispatch thread is reading events.
  r.backend(1)->send(HookEvent::pressed(0));
  EXPECT_TRUE(eventually([&] { return r.requests() == 1; }));

  // A bad primary text changes nothing.
  auto bad = reset_hotkey_listener(r.ctx, "Ctrl+Foo", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "InvalidHotkey: unsupported hotkey key: Ctrl+Foo");
  EXPECT_TRUE(bad.error().expected()) << "the listener's own refusal of the text";
  // The text is parsed before anything is stopped, so the generation is still the one from the
  // replacement above.
  EXPECT_EQ(r.generation(), g1 + 1);
}

// Forces the replacement path and makes the new backend fail. The reset must return the error and
// put the old listener back in its place, so that a later recovery still has something to restart.
TEST(HotkeyRuntime, ReplacementThatCannotBeCreatedKeepsThePrevious) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  {
    std::lock_guard lock(r.ctx->runtime.lock);
    r.ctx->runtime.stopped_dispatch_generation = r.ctx->runtime.dispatch_generation;
  }
  // Applies only to backends made from here on. Backend 0 was configured earlier and could still
  // start, which is why the idle state below shows that it was not restarted.
  r.host->configure_backend = [](FakeHookControl& control) {
    control.start_result = [](const HotkeyBinding*) -> Result<void, HotkeyListenerError> {
      return Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "no display"});
    };
  };
  auto failed = reset_hotkey_listener(r.ctx, "Alt+K", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  // The outer text names the step that failed and the inner one keeps the listener's own kind and
  // message.
  EXPECT_EQ(failed.error().display(), "failed to create replacement hotkey listener: BackendStartFailed: no display");
  EXPECT_FALSE(failed.error().expected());
  auto status = read_hotkey_runtime_status(r.ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->listener.state, HotkeyListenerState::idle);  // kept, stopped, not restarted
}

TEST(HotkeyRuntime, ResetOfAFailedListener) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  auto fail_listener = [&](std::size_t backend) {
    r.backend(backend)->send(
        HookEvent::failed("hotkey message loop failed (104)", HotkeyListenerErrorKind::BackendStartFailed));
    // An ASSERT here leaves only the lambda, not the test, so the checks after a call run even if
    // the wait failed.
    ASSERT_TRUE(eventually([&] { return r.state() == HotkeyListenerState::error; }));
  };

  // A restart in place heals it: no replacement.
  fail_listener(0);
  ASSERT_TRUE(reset_hotkey_listener(r.ctx, "Ctrl+Space", std::nullopt, std::nullopt));
  EXPECT_EQ(r.state(), HotkeyListenerState::running);
  EXPECT_EQ(r.host->backend_count(), 1u);

  // The restart fails, a replacement works: reported with the health note.
  fail_listener(0);
  // Only backend 0 refuses to start. A replacement gets a fresh control with no start_result set
  // here, so it can run, and the reset succeeds as a whole.
  r.backend(0)->start_result = [](const HotkeyBinding*) -> Result<void, HotkeyListenerError> {
    return Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "failed to install mouse hook (0)"});
  };
  const auto g = r.generation();
  ASSERT_TRUE(reset_hotkey_listener(r.ctx, "Ctrl+Space", std::nullopt, std::nullopt));
  EXPECT_EQ(r.host->backend_count(), 2u);
  EXPECT_EQ(r.generation(), g + 1);
  auto reports = r.core->locked([&] { return r.core->reports; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "hotkey_reset_failed");
  // The reset returns success, so the failed restart would be invisible without this report. It
  // carries the error of the restart that was given up, not of the replacement.
  EXPECT_EQ(reports[0].second, "trigger=update_install_recovery; BackendStartFailed: failed to install mouse hook (0)");
  EXPECT_EQ(hotkey_listener_error(r.ctx), std::nullopt);
}

TEST(HotkeyRuntime, TakeOperations) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  const auto g = r.generation();
  // Queues one failure for the next stop only; the stop after it works again unless another is
  // pushed.
  r.backend(0)->stop_results.push_back(
      Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStopFailed, "hotkey hook thread did not stop in time"}));
  auto for_update = take_hotkey_listener_for_update(r.ctx);
  ASSERT_FALSE(for_update);
  EXPECT_EQ(for_update.error().display(), "BackendStopFailed: hotkey hook thread did not stop in time");
  // A take for an update that cannot stop the listener changes nothing: the generation stays and
  // the listener is still there.
  EXPECT_EQ(r.generation(), g);
  EXPECT_TRUE(read_hotkey_runtime_status(r.ctx));

  r.backend(0)->stop_results.push_back(
      Err(HotkeyListenerError{HotkeyListenerErrorKind::BackendStopFailed, "hotkey hook thread did not stop in time"}));
  EXPECT_FALSE(take_active_hotkey_listener(r.ctx));
  // This take moves the generation on even though the stop failed, so the old dispatch loop is no
  // longer current, but the listener is kept and can be taken again.
  EXPECT_EQ(r.generation(), g + 1);
  EXPECT_TRUE(read_hotkey_runtime_status(r.ctx));

  ASSERT_TRUE(take_active_hotkey_listener(r.ctx));
  EXPECT_FALSE(read_hotkey_runtime_status(r.ctx));
  // With no listener left the take still succeeds and still raises the generation. Counted from g,
  // the failed take gives g+1, the next two bring it to g+3, and the restore below makes it g+4.
  ASSERT_TRUE(take_hotkey_listener_for_update(r.ctx));
  EXPECT_EQ(r.generation(), g + 3);

  // The next restore creates a listener through a new generation.
  ASSERT_TRUE(restore_saved_hotkey_listener(r.ctx, "Ctrl+Space"));
  EXPECT_EQ(r.generation(), g + 4);
  EXPECT_EQ(r.state(), HotkeyListenerState::running);
}

// Calls recover_hotkey_listener directly, which does its work before it returns, so the state is
// read afterwards without waiting. It covers a failed listener, a stale trigger, an update in
// progress and no listener at all.
TEST(HotkeyRuntime, RecoveryRestartsInPlaceSkipsStaleAndCreatesWhenMissing) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  const auto g = r.generation();

  // A failed listener is restarted in place.
  r.backend(0)->send(
      HookEvent::failed("hotkey message loop failed (104)", HotkeyListenerErrorKind::BackendStartFailed));
  ASSERT_TRUE(eventually([&] { return r.state() == HotkeyListenerState::error; }));
  EXPECT_EQ(hotkey_listener_error(r.ctx),
            (HotkeyListenerError{HotkeyListenerErrorKind::BackendStartFailed, "hotkey message loop failed (104)"}));
  recover_hotkey_listener(r.ctx, HotkeyRecoveryTrigger::listener_recovery);
  EXPECT_EQ(r.state(), HotkeyListenerState::running);
  EXPECT_EQ(r.generation(), g);
  EXPECT_EQ(r.host->backend_count(), 1u);

  // An old generation's loop ending while all is well changes nothing.
  recover_hotkey_listener(r.ctx, HotkeyRecoveryTrigger::dispatch_loop_exited);
  // The listener is running and its generation was never recorded as stopped, so the trigger must
  // come from an older loop and the recovery is skipped.
  auto logs = r.core->locked([&] { return r.core->logs; });
  EXPECT_EQ(logs.back().event, "hotkey_recovery_skipped");
  EXPECT_EQ(logs.back().message, "trigger=dispatch_loop_exited; reason=stale_dispatch");

  // While an update installs, nothing is touched.
  r.host->locked([&] { r.host->installing = true; });
  recover_hotkey_listener(r.ctx, HotkeyRecoveryTrigger::unlock_screen);
  EXPECT_EQ(r.core->locked([&] { return r.core->logs.back().message; }),
            "trigger=unlock_screen; reason=update_installing");
  r.host->locked([&] { r.host->installing = false; });

  // No listener at all: one is created from the saved settings with a dispatch thread.
  ASSERT_TRUE(take_active_hotkey_listener(r.ctx));
  recover_hotkey_listener(r.ctx, HotkeyRecoveryTrigger::resume);
  EXPECT_EQ(r.state(), HotkeyListenerState::running);
  // The entry before the last, because one more is logged after the restart.
  auto restarted = r.core->locked([&] { return r.core->logs[r.core->logs.size() - 2]; });
  EXPECT_EQ(restarted.event, "hotkey_listener_restarted");
  EXPECT_EQ(restarted.message, "trigger=resume; generation=" + std::to_string(r.generation()));
  r.host->backend(1)->send(HookEvent::pressed(0));
  EXPECT_TRUE(eventually([&] { return r.requests() == 1; }));
}

TEST(HotkeyRuntime, PersistentFailureIsNotifiedOncePerCauseWithBackoff) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  r.fail_every_backend();
  ASSERT_TRUE(eventually([&] { return r.state() == HotkeyListenerState::error; }));

  // Starts a run and waits for its end. Clock time does not pass during it, so the spans between
  // runs are exactly the advances made below.
  auto run = [&] {
    start_hotkey_recovery(r.ctx, HotkeyRecoveryTrigger::listener_recovery);
    EXPECT_TRUE(eventually([&] { return r.recovery_idle(); }));
  };
  run();
  auto notices = [&] { return r.core->locked([&] { return r.core->notices.size(); }); };
  ASSERT_EQ(notices(), 1u);
  auto first = r.core->locked([&] { return r.core->notices[0]; });
  EXPECT_EQ(first.code, "hotkey_recovery_failed");
  EXPECT_EQ(first.message, "Не удалось восстановить горячую клавишу.");
  auto error_text = r.host->locked([&] { return r.host->error_text; });
  ASSERT_TRUE(error_text);
  EXPECT_EQ(error_text->rfind("trigger=listener_recovery; ", 0), 0u) << *error_text;

  // The retry waits 2 s, then 4 s; the same cause is not told again.
  auto backends = [&] { return r.host->backend_count(); };
  // With the first run at 0 s, this allows the second at 2 s. The next try at 5 s is only 3 s
  // later and falls within the 4 s backoff; one more second makes it 6 s, and the run is admitted.
  r.clock.advance(2s);
  auto before = backends();
  run();
  // A new backend is proof that a recovery was really tried, since every failed run goes on to
  // make a replacement.
  EXPECT_GT(backends(), before);
  r.clock.advance(3s);  // past the 2 s admission window, within the 4 s backoff
  before = backends();
  start_hotkey_recovery(r.ctx, HotkeyRecoveryTrigger::listener_recovery);
  // Checked at once and not with eventually(): a refused start must never mark a recovery as
  // running.
  EXPECT_TRUE(r.recovery_idle());
  EXPECT_EQ(backends(), before);
  r.clock.advance(1s);
  run();
  EXPECT_GT(backends(), before);
  EXPECT_EQ(notices(), 1u);
  auto reports = r.core->locked([&] {
    int n = 0;
    for (auto& [op, _] : r.core->reports) n += op == "hotkey_restart_failed";
    return n;
  });
  // Three runs failed for the same cause, yet report and notice came only with the first.
  EXPECT_EQ(reports, 1);
}

// Whoever sees a recovery run ended (and may start the next) also sees what
// it logged and told the user.
TEST(HotkeyRuntime, RecoveryStaysAdmittedUntilItsLogAndNoticeAreOut) {
  // Declared before the runtime, so they outlive its threads.
  std::mutex seen_mutex;
  std::map<std::string, bool> idle_at;  // what was told, and whether the run already looked ended
  Runtime r;
  r.core->on_output = [&](const std::string& what) {
    // Read before seen_mutex is taken, so the two locks are never held together.
    const bool idle = r.recovery_idle();
    std::lock_guard lock(seen_mutex);
    // emplace keeps the first value for a key, so a repeated log entry cannot overwrite what was
    // seen at its first appearance.
    idle_at.emplace(what, idle);
  };
  start_hotkey_runtime(r.ctx);
  r.host->monitor->emit(platform::SessionEvent::resume);
  ASSERT_TRUE(eventually([&] { return r.recovery_idle(); }));

  r.fail_every_backend();
  ASSERT_TRUE(eventually([&] { return r.state() == HotkeyListenerState::error; }));
  // Moves past the 2 s admission window that the resume run opened; without it this recovery could
  // be refused and the notice would never come.
  r.clock.advance(3s);
  start_hotkey_recovery(r.ctx, HotkeyRecoveryTrigger::listener_recovery);
  ASSERT_TRUE(eventually([&] { return r.recovery_idle(); }));

  std::lock_guard lock(seen_mutex);
  for (const char* what : {"log:hotkey_resume_recovery_succeeded", "notice:hotkey_recovery_failed"}) {
    auto it = idle_at.find(what);
    ASSERT_NE(it, idle_at.end()) << what;
    EXPECT_FALSE(it->second) << what << " came after the run looked ended";
  }
}

// Checks the session events: lock and suspend stop a recording, resume and unlock refresh the
// microphone and start a recovery. The requests and microphone entries are read straight after
// emit(), so the handler must record them before it returns.
TEST(HotkeyRuntime, SessionEventsStopRecordingAndRecover) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  ASSERT_NE(r.host->monitor, nullptr);
  r.host->monitor->emit(platform::SessionEvent::lock);
  r.host->monitor->emit(platform::SessionEvent::suspend);
  auto requests = r.host->locked([&] { return r.host->requests; });
  ASSERT_EQ(requests.size(), 2u);
  // A stop made by the system has no request id, unlike one made by the hotkey.
  EXPECT_EQ(requests[0], std::make_pair(std::string("stop"), core::RecordingRequest{std::nullopt, "system"}));

  r.host->monitor->emit(platform::SessionEvent::resume);
  r.host->monitor->emit(platform::SessionEvent::resume);  // a second report within 2 s
  ASSERT_TRUE(eventually([&] { return r.recovery_idle(); }));
  // The microphone is refreshed for both reports, invalidated first and then primed, while the
  // recovery is started only once.
  EXPECT_EQ(r.host->locked([&] { return r.host->microphone; }),
            (std::vector<std::string>{"invalidate:resume", "prime:resume", "invalidate:resume", "prime:resume"}));
  int started = 0;
  r.core->locked([&] {
    for (auto& l : r.core->logs) started += l.event == "hotkey_resume_recovery_started";
  });
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(r.core->has_log("hotkey_resume_recovery_succeeded"));

  auto recent = recent_hotkey_resume_recovery(r.ctx);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->trigger, HotkeyRecoveryTrigger::resume);
  EXPECT_EQ(recent->succeeded, true);
  // The clock has stood still since the recovery, so the record is now exactly 30 s old and still
  // counts as recent. One more millisecond makes it too old.
  r.clock.advance(30s);
  EXPECT_TRUE(recent_hotkey_resume_recovery(r.ctx));
  r.clock.advance(1ms);
  EXPECT_FALSE(recent_hotkey_resume_recovery(r.ctx));

  // An unlock while an update installs only refreshes the microphone.
  r.host->locked([&] { r.host->installing = true; });
  r.host->monitor->emit(platform::SessionEvent::unlock);
  EXPECT_EQ(r.host->locked([&] { return r.host->microphone.back(); }), "prime:unlock_screen");
  // The skipped recovery must not leave a fresh record; the old one has already run out.
  EXPECT_FALSE(recent_hotkey_resume_recovery(r.ctx));
}

TEST(HotkeyRuntime, WatchdogRecoversAFailedListener) {
  Runtime r(10ms);
  start_hotkey_runtime(r.ctx);
  r.backend(0)->send(
      HookEvent::failed("hotkey backend heartbeat is stale", HotkeyListenerErrorKind::BackendStartFailed));
  auto control = r.backend(0);
  ASSERT_TRUE(eventually([&] {
    // Both conditions are needed. The state is still running before the failure has been
    // processed, and the count shows that a second start has been made on the same backend.
    return control->locked([&] { return control->listening_starts; }) >= 2 && r.state() == HotkeyListenerState::running;
  }));
  // The error text may be cleared later than the listener starts running, so this is a wait of its
  // own.
  ASSERT_TRUE(eventually([&] { return r.recovery_idle() && !r.host->locked([&] { return r.host->error_text; }); }));
}

// Stopping joins what the runtime started; a thread that misses the deadline
// is let go with a warning, and nothing new starts once stopping.
TEST(HotkeyRuntime, StopLetsAStuckThreadGoWithAWarning) {
  // Does not use Runtime, whose destructor expects a stop with no thread left behind.
  auto core = std::make_shared<testing::FakeCoreServices>();
  auto ctx = make_hotkey_runtime(core, std::make_shared<FakeRuntimeHost>(), HotkeyRuntimeOptions{});
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The lambda holds its own copy of the shared future, so the thread can go on waiting after it
  // has been let go, whatever happens to the locals of this test.
  ASSERT_TRUE(spawn_hotkey_runtime_thread(ctx, "voxmerin-hotkey-stuck", [released] { released.wait(); }));
  ASSERT_TRUE(spawn_hotkey_runtime_thread(ctx, "voxmerin-hotkey-quick", [] {}));

  EXPECT_FALSE(stop_hotkey_runtime(ctx, std::chrono::steady_clock::now() + 50ms));
  auto logs = core->locked([&] { return core->logs; });
  // A single warning: the quick thread was joined and is not mentioned.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, AppLogLevel::warning);
  EXPECT_EQ(logs[0].event, "hotkey_runtime_thread_detached");
  EXPECT_EQ(logs[0].message, "thread=voxmerin-hotkey-stuck; reason=stop_deadline_passed");

  auto refused = spawn_hotkey_runtime_thread(ctx, "voxmerin-hotkey-late", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the hotkey runtime is stopping; voxmerin-hotkey-late was not started");
  // Lets the detached thread finish, since nobody can join it any more.
  release->set_value();
}

TEST(HotkeyRuntime, RefusedMainThreadEndsTheLoopWithARecovery) {
  Runtime r;
  start_hotkey_runtime(r.ctx);
  const auto g = r.generation();
  // Set after the start, so the listener is up and running and the first event is the one that
  // cannot be passed on.
  r.core->locked([&] { r.core->post_fails = true; });
  r.backend(0)->send(HookEvent::pressed(0));
  ASSERT_TRUE(eventually([&] { return r.core->locked([&] { return !r.core->notices.empty(); }); }));
  auto notice = r.core->locked([&] { return r.core->notices[0]; });
  EXPECT_EQ(notice.code, "hotkey_runtime_failed");
  EXPECT_EQ(notice.message, "Горячая клавиша перестала работать.");
  EXPECT_EQ(notice.recovery, "Откройте настройки и заново сохраните горячую клавишу.");
  // The loop's claim succeeds and the recovery replaces the listener under a new generation.
  ASSERT_TRUE(eventually([&] { return r.generation() == g + 1 && r.recovery_idle(); }));
  auto reports = r.core->locked([&] { return r.core->reports; });
  // The cause is reported first and the end of the loop second, with the old generation's number
  // and not that of the replacement.
  EXPECT_EQ(reports[0].first, "hotkey_dispatch_failed");
  EXPECT_EQ(reports[1], std::make_pair(std::string("hotkey_dispatch_stopped"), "generation=" + std::to_string(g)));
}

// The repeat hotkey's press and release go to the repeat (the recording
// runtime's), one call each and in order; the hotkey holds no repeat state.
TEST(HotkeyRuntime, TheRepeatHotkeyIsPassedOnOneCallEach) {
  Runtime r;
  // Set before the start, which reads the settings and binds the repeat hotkey; changing it later
  // would need a reset.
  r.host->settings.repeat_last_dictation_hotkey = "F13";
  start_hotkey_runtime(r.ctx);
  auto control = r.backend(0);
  control->send(HookEvent::pressed(2));
  // Waits for the press before the release is sent, so that the zero releases below can be checked
  // with nothing in flight.
  ASSERT_TRUE(eventually([&] { return r.host->locked([&] { return r.host->repeat_presses == 1; }); }));
  EXPECT_EQ(r.host->locked([&] { return r.host->repeat_releases; }), 0);
  control->send(HookEvent::released(2));
  control->send(HookEvent::pressed(2));
  control->send(HookEvent::released(2));
  ASSERT_TRUE(eventually(
      [&] { return r.host->locked([&] { return r.host->repeat_presses == 2 && r.host->repeat_releases == 2; }); }));
  EXPECT_EQ(r.requests(), 0u) << "no recording request";
}

// A hotkey event forwarded to the main thread before the runtime stopped
// reaches it after the stop (the program is exiting): it does nothing.
TEST(HotkeyRuntime, AnEventThatReachesTheMainThreadAfterTheStopDoesNothing) {
  Runtime r;
  r.host->settings.repeat_last_dictation_hotkey = "F13";
  start_hotkey_runtime(r.ctx);
  // The destructor of r stops the runtime a second time, so a stop of an already stopped runtime
  // has to succeed too.
  ASSERT_TRUE(stop_hotkey_runtime(r.ctx, std::chrono::steady_clock::now() + 10s));
  // Counted after the stop, so that anything the stop itself logs is not taken for the work of a
  // late event.
  const std::size_t logs = r.core->locked([&] { return r.core->logs.size(); });
  std::uint64_t request_id = 100;
  for (auto event : {HotkeyListenerEvent::PrimaryPressed, HotkeyListenerEvent::PrimaryReleased,
                     HotkeyListenerEvent::RepeatPressed, HotkeyListenerEvent::RepeatReleased}) {
    // Called directly in place of the task the main thread would run. With the repeat hotkey set,
    // all four events would otherwise have something to do.
    handle_hotkey_action(r.ctx, event, ++request_id);
  }
  EXPECT_EQ(r.requests(), 0u);
  EXPECT_EQ(r.core->locked([&] { return r.core->logs.size(); }), logs);
  EXPECT_EQ(r.host->locked([&] { return r.host->repeat_presses + r.host->repeat_releases; }), 0);
}

}  // namespace
}  // namespace voxmerin
