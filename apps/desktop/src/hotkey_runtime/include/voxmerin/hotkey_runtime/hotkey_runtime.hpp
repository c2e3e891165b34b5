#pragma once

// The hotkey runtime of the desktop program: it keeps one hotkey listener
// active with the saved bindings, forwards its events to the main thread as
// recording requests, repeat and quick-add actions, follows settings changes
// and hand-overs, and repairs itself after an unlock, a resume, a listener
// failure or an ended dispatch loop.
//
//   auto runtime = make_hotkey_runtime(host);
//   start_hotkey_runtime(runtime);             // once, after the widget window exists
//   reset_hotkey_listener(runtime, "Ctrl+Space", std::nullopt, std::nullopt);
//
// The runtime value is the application context the operations share: the
// host plus the runtime's own states. Threads hold copies of the pointer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/common/clock.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime_host.hpp"

namespace voxmerin {

struct HotkeyRuntimeState {
  std::mutex lock;  // the runtime lock
  HotkeyListenerPtr active_listener;
  std::uint64_t dispatch_generation = 0;
  std::uint64_t stopped_dispatch_generation = 0;
};

enum class HotkeyRecoveryTrigger : std::uint8_t { resume = 0, unlock_screen = 1, listener_recovery = 2, dispatch_loop_exited = 3 };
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

struct HotkeyRuntime {
  std::shared_ptr<HotkeyRuntimeHost> host;
  HotkeyRuntimeOptions options;
  HotkeyRuntimeState runtime;
  HotkeyRecoveryState recovery;
  std::mutex monitor_mutex;
  std::unique_ptr<platform::SessionMonitor> resume_monitor;
};
using HotkeyRuntimePtr = std::shared_ptr<HotkeyRuntime>;

HotkeyRuntimePtr make_hotkey_runtime(std::shared_ptr<HotkeyRuntimeHost> host, HotkeyRuntimeOptions options = {});

// ---- start and bindings
void start_hotkey_runtime(const HotkeyRuntimePtr& ctx);
HotkeyBinding read_primary_hotkey_binding(const HotkeyRuntimePtr& ctx);
Result<std::optional<HotkeyBinding>, std::string> read_quick_add_hotkey_binding(const HotkeyRuntimePtr& ctx);
Result<std::optional<HotkeyBinding>, std::string> read_repeat_hotkey_binding(const HotkeyRuntimePtr& ctx);
struct CreatedHotkeyListener {
  HotkeyListenerPtr listener;
  Receiver<HotkeyListenerEvent> events;
};
Result<CreatedHotkeyListener, std::string> create_hotkey_listener(const HotkeyRuntimePtr& ctx,
                                                                  const HotkeyBinding& primary,
                                                                  const std::optional<HotkeyBinding>& quick_add,
                                                                  const std::optional<HotkeyBinding>& repeat);
Result<void, std::string> start_hotkey_dispatch_thread(const HotkeyRuntimePtr& ctx, std::uint64_t generation,
                                                       Receiver<HotkeyListenerEvent> events);
bool claim_stopped_dispatch_generation(const HotkeyRuntimePtr& ctx, std::uint64_t generation);
std::string format_hotkey_listener_status(const std::optional<HotkeyListenerStatus>& status);
Result<void, std::string> verify_reset_listener_health(HotkeyListener& listener, std::uint8_t restart_reason);

// ---- dispatch
void run_hotkey_dispatch_loop(const HotkeyRuntimePtr& ctx, Receiver<int> go, Receiver<HotkeyListenerEvent> events,
                              std::uint64_t generation);
Result<void, std::string> forward_hotkey_event(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event);
void handle_hotkey_action(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event, std::uint64_t request_id);
void notify_hotkey_failure(const HotkeyRuntimePtr& ctx, std::string_view operation, const std::string& detail,
                           std::string code, std::string message, std::string recovery);

// ---- reset and hand-over
Result<void, std::string> reset_hotkey_listener(const HotkeyRuntimePtr& ctx, std::string_view primary_text,
                                                const std::optional<HotkeyBinding>& quick_add,
                                                const std::optional<HotkeyBinding>& repeat);
Result<void, std::string> restore_saved_hotkey_listener(const HotkeyRuntimePtr& ctx, std::string_view primary_text);
Result<void, std::string> take_active_hotkey_listener(const HotkeyRuntimePtr& ctx);
Result<void, std::string> take_hotkey_listener_for_update(const HotkeyRuntimePtr& ctx);
struct HotkeyRuntimeStatus {
  HotkeyListenerStatus listener;
  bool dispatch_stopped = false;
};
std::optional<HotkeyRuntimeStatus> read_hotkey_runtime_status(const HotkeyRuntimePtr& ctx);
std::optional<std::string> hotkey_listener_error_message(const HotkeyRuntimePtr& ctx);

// ---- watchdog, resume monitor and recovery
void run_hotkey_watchdog(const HotkeyRuntimePtr& ctx);
void handle_session_event(const HotkeyRuntimePtr& ctx, platform::SessionEvent event);
void start_hotkey_recovery(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger);
void recover_hotkey_listener(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger);
std::optional<HotkeyResumeRecovery> recent_hotkey_resume_recovery(const HotkeyRuntimePtr& ctx);

}  // namespace voxmerin
