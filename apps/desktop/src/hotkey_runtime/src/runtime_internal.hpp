#pragma once

// The runtime's internals: the operations its threads run, and helpers
// shared by its source files. Tests of the runtime include it too.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "voxmerin/common/saturating.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

namespace voxmerin {

// ---- the runtime's own operations (the threads' bodies and their steps)

HotkeyBinding read_primary_hotkey_binding(const HotkeyRuntimePtr& ctx);
// The quick-add and repeat bindings, from one reading of the settings.
struct ExtraHotkeyBindings {
  std::optional<HotkeyBinding> quick_add;
  std::optional<HotkeyBinding> repeat;
};
Result<ExtraHotkeyBindings, HotkeyRuntimeError> read_extra_hotkey_bindings(const HotkeyRuntimePtr& ctx);
struct CreatedHotkeyListener {
  HotkeyListenerPtr listener;
  Receiver<HotkeyListenerEvent> events;
};
Result<CreatedHotkeyListener, HotkeyRuntimeError> create_hotkey_listener(const HotkeyRuntimePtr& ctx,
                                                                         const HotkeyBinding& primary,
                                                                         const std::optional<HotkeyBinding>& quick_add,
                                                                         const std::optional<HotkeyBinding>& repeat);
Result<void, std::string> start_hotkey_dispatch_thread(const HotkeyRuntimePtr& ctx, std::uint64_t generation,
                                                       Receiver<HotkeyListenerEvent> events);
bool claim_stopped_dispatch_generation(const HotkeyRuntimePtr& ctx, std::uint64_t generation);
std::string format_hotkey_listener_status(const std::optional<HotkeyListenerStatus>& status);
Result<void, HotkeyRuntimeError> verify_reset_listener_health(HotkeyListener& listener, std::uint8_t restart_reason);

// Starts a named thread owned by the runtime (refused once it is stopping).
Result<void, std::string> spawn_hotkey_runtime_thread(const HotkeyRuntimePtr& ctx, std::string name,
                                                      std::function<void()> body);
// True from the start of stop_hotkey_runtime on.
bool hotkey_runtime_stopping(const HotkeyRuntimePtr& ctx);

// ---- dispatch
void run_hotkey_dispatch_loop(const HotkeyRuntimePtr& ctx, Receiver<int> go, Receiver<HotkeyListenerEvent> events,
                              std::uint64_t generation);
Result<void, std::string> forward_hotkey_event(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event);
void handle_hotkey_action(const HotkeyRuntimePtr& ctx, HotkeyListenerEvent event, std::uint64_t request_id);
void notify_hotkey_failure(const HotkeyRuntimePtr& ctx, std::string_view operation, const std::string& detail,
                           std::string code, std::string message, std::string recovery);

void run_hotkey_watchdog(const HotkeyRuntimePtr& ctx);

void recover_hotkey_listener(const HotkeyRuntimePtr& ctx, HotkeyRecoveryTrigger trigger);

}  // namespace voxmerin

namespace voxmerin::hotkey_runtime_detail {

using voxmerin::saturating_increment;

inline std::string error_text(const HotkeyListenerError& error) { return hotkey_listener_error_display(error); }

// "failed to {action}: {error}", or "{note}; failed to {action}: {error}".
inline std::string failed_to(const std::optional<std::string>& note, std::string_view action,
                             const std::string& error) {
  std::string text = note ? *note + "; " : std::string();
  text += "failed to ";
  text += action;
  text += ": ";
  text += error;
  return text;
}

// With the runtime lock held.
inline bool dispatch_stopped_locked(const HotkeyRuntimeState& state) {
  return state.dispatch_generation != 0 && state.dispatch_generation == state.stopped_dispatch_generation;
}

}  // namespace voxmerin::hotkey_runtime_detail
