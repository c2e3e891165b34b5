#pragma once

// The hotkey runtime of the desktop program: it keeps one hotkey listener
// active with the saved bindings, forwards its events to the main thread as
// recording requests, repeat and quick-add actions, follows settings changes
// and hand-overs, and repairs itself after an unlock, a resume, a listener
// failure or an ended dispatch loop.
//
//   auto runtime = make_hotkey_runtime(core, host);
//   start_hotkey_runtime(runtime);             // once, after the widget window exists
//   reset_hotkey_listener(runtime, settings.hotkey, std::nullopt, std::nullopt);
//   stop_hotkey_runtime(runtime, deadline);    // at shutdown: joins every thread it started
//
// The runtime value is the application context the operations share: the
// core services and the host plus the runtime's own states. Threads hold copies of the pointer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime_host.hpp"

namespace voxmerin {

// A failure of the runtime's listener operations (start, reset, restore,
// hand-over): the listener's own error when the listener refused or failed
// the call, or else what the runtime's own steps met (their text names the
// step and any listener error met on the way).
struct HotkeyRuntimeError {
  std::optional<HotkeyListenerError> listener;
  std::string detail;  // without `listener`

  static HotkeyRuntimeError of(HotkeyListenerError error) { return {std::move(error), {}}; }
  static HotkeyRuntimeError step(std::string detail) { return {std::nullopt, std::move(detail)}; }
  // The user can mend it: the bindings are refused (InvalidHotkey) or another
  // listener holds the hotkeys (AlreadyActiveListener).
  bool expected() const;
  // The listener error's text form ("InvalidHotkey: ..."), or the detail.
  std::string display() const;
  bool operator==(const HotkeyRuntimeError&) const = default;
};

struct HotkeyRuntimeState {
  std::mutex lock;  // the runtime lock
  HotkeyListenerPtr active_listener;
  std::uint64_t dispatch_generation = 0;
  std::uint64_t stopped_dispatch_generation = 0;
};

enum class HotkeyRecoveryTrigger : std::uint8_t {
  resume = 0,
  unlock_screen = 1,
  listener_recovery = 2,
  dispatch_loop_exited = 3
};
std::string_view hotkey_recovery_trigger_text(HotkeyRecoveryTrigger trigger);

struct HotkeyResumeRecord {
  std::optional<MonotonicTime> started;
  std::uint64_t started_at_ms = 0;
  enum class Outcome : std::uint8_t { failed = 0, succeeded = 1, running = 2 } outcome = Outcome::running;
  HotkeyRecoveryTrigger trigger = HotkeyRecoveryTrigger::resume;
};

struct HotkeyRecoveryState {
  std::mutex mutex;
  bool running = false;
  std::optional<MonotonicTime> last_start;
  std::optional<HotkeyResumeRecord> resume;
  // Repeated failures: the cause last notified, and how long the watchdog's
  // triggers wait after a failed run before the next one.
  std::optional<std::string> notified_cause;
  std::optional<MonotonicTime> retry_not_before;
  std::chrono::milliseconds backoff{0};
};

struct HotkeyResumeRecovery {
  std::uint64_t started_at_ms = 0;
  std::uint64_t age_ms = 0;
  HotkeyRecoveryTrigger trigger = HotkeyRecoveryTrigger::resume;
  std::optional<bool> succeeded;
  bool operator==(const HotkeyResumeRecovery&) const = default;
};

struct HotkeyRuntimeOptions {
  const Clock* clock = &system_clock();
  HotkeyListenerOptions listener;  // for the listeners the runtime creates
  std::chrono::milliseconds watchdog_period{1000};
  bool start_watchdog = true;  // off: a test drives the recoveries itself
  std::chrono::milliseconds go_signal_timeout{1000};
  // Backoff of watchdog-raised recoveries after failed runs: doubles from the
  // first value up to the last.
  std::chrono::milliseconds first_backoff{2000};
  std::chrono::milliseconds max_backoff{300000};
};

// The threads the runtime starts (dispatch loops, recovery runs, the
// watchdog): kept until they end or stop_hotkey_runtime joins them.
struct HotkeyRuntimeThreads {
  std::mutex mutex;
  std::condition_variable stop_requested;  // wakes the watchdog
  bool stopping = false;
  std::vector<NamedThread> threads;
};

struct HotkeyRuntime {
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<HotkeyRuntimeHost> host;
  HotkeyRuntimeOptions options;
  HotkeyRuntimeState runtime;
  HotkeyRecoveryState recovery;
  std::mutex monitor_mutex;
  std::unique_ptr<platform::SessionMonitor> resume_monitor;
  HotkeyRuntimeThreads threads;
};
using HotkeyRuntimePtr = std::shared_ptr<HotkeyRuntime>;

HotkeyRuntimePtr make_hotkey_runtime(std::shared_ptr<core::CoreServices> core, std::shared_ptr<HotkeyRuntimeHost> host,
                                     HotkeyRuntimeOptions options = {});

// ---- start and stop
void start_hotkey_runtime(const HotkeyRuntimePtr& ctx);
// Stops the watchdog and the resume monitor, releases the active listener
// (which ends its dispatch loop) and joins every thread the runtime started
// by `deadline`; one still running then is let go and logged. True when all
// stopped in time.
bool stop_hotkey_runtime(const HotkeyRuntimePtr& ctx, MonotonicTime deadline);

// ---- reset and hand-over
Result<void, HotkeyRuntimeError> reset_hotkey_listener(const HotkeyRuntimePtr& ctx, std::string_view primary_text,
                                                       const std::optional<HotkeyBinding>& quick_add,
                                                       const std::optional<HotkeyBinding>& repeat);
Result<void, HotkeyRuntimeError> restore_saved_hotkey_listener(const HotkeyRuntimePtr& ctx,
                                                               std::string_view primary_text);
Result<void, HotkeyRuntimeError> take_active_hotkey_listener(const HotkeyRuntimePtr& ctx);
Result<void, HotkeyRuntimeError> take_hotkey_listener_for_update(const HotkeyRuntimePtr& ctx);
struct HotkeyRuntimeStatus {
  HotkeyListenerStatus listener;
  bool dispatch_stopped = false;
};
std::optional<HotkeyRuntimeStatus> read_hotkey_runtime_status(const HotkeyRuntimePtr& ctx);
// The active listener's error while it is in its error state.
std::optional<HotkeyListenerError> hotkey_listener_error(const HotkeyRuntimePtr& ctx);

// ---- watchdog, resume monitor and recovery
void handle_session_event(const HotkeyRuntimePtr& ctx, platform::SessionEvent event);
void start_hotkey_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger);
std::optional<HotkeyResumeRecovery> recent_hotkey_resume_recovery(const HotkeyRuntimePtr& ctx);

}  // namespace voxmerin
