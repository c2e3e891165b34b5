#pragma once

// Choosing a hotkey by pressing it: desktop_capture_hotkey takes the running
// listener out of service, captures the next combination with a listener of
// its own (at most 10 s), puts the saved listener back and answers the
// combination as accelerator text; desktop_cancel_hotkey_capture ends a
// waiting capture (so do restarts and hiding the main window, through
// HotkeyCaptureState::cancel in the application core).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "voxmerin/app_core/managed_state.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

inline constexpr std::chrono::seconds kHotkeyCaptureTimeout{10};
inline constexpr std::chrono::milliseconds kHotkeyCaptureCancelPoll{5};

// What the capture worker hands back.
struct HotkeyCaptureOutcome {
  enum class Kind { captured, timeout, cancelled, failed };
  Kind kind = Kind::timeout;
  std::string text;  // the accelerator text (captured) or the failure text (failed)
  bool operator==(const HotkeyCaptureOutcome&) const = default;
};

// {"status":"captured","hotkey":…}, {"status":"timeout"} or {"status":"cancelled"}.
std::string serialize_hotkey_capture_result(const HotkeyCaptureOutcome& outcome);

// The capture worker (blocking): a fresh listener registered with capture
// `capture_id`, a cancel watcher polling every 5 ms, one capture.
HotkeyCaptureOutcome run_hotkey_capture(CommandHost& host, app_core::AppState& state,
                                        app_core::HotkeyCaptureState& captures, std::uint64_t capture_id,
                                        std::chrono::milliseconds timeout = kHotkeyCaptureTimeout);

// The whole command: the outcome to answer, or its AppError.
Result<HotkeyCaptureOutcome, AppError> capture_hotkey(const CommandContext& context,
                                                      app_core::HotkeyCaptureState& captures,
                                                      std::chrono::milliseconds timeout = kHotkeyCaptureTimeout);

void register_hotkey_capture_commands(app_core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host);

}  // namespace voxmerin::desktop_commands
