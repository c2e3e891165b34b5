#pragma once

// Choosing a hotkey by pressing it: desktop_capture_hotkey takes the running
// listener out of service, captures the next combination with a listener of
// its own (at most 10 s), puts the saved listener back and answers the
// combination as accelerator text; desktop_cancel_hotkey_capture ends a
// waiting capture (so do restarts and hiding the main window, through
// HotkeyCaptureState::cancel).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

inline constexpr std::chrono::seconds kHotkeyCaptureTimeout{10};
inline constexpr std::chrono::milliseconds kHotkeyCaptureCancelPoll{5};

// The capture of a new hotkey combination from the settings page: at most
// one at a time in the process. A capture is begun by its command, finds its
// listener registered by the capture worker, may be cancelled from any
// thread (the cancel command, a restart, the main window hidden) and is
// finished by its command. Registered idle at start-up.
class HotkeyCaptureState {
 public:
  struct Capture {
    CancelToken cancel{};
    std::uint64_t id = 0;
  };

  // A fresh capture (ids 1, 2, 3, ...), or "hotkey capture is already active".
  Result<Capture, std::string> begin();
  // Ends the capture `id`; another id leaves the state alone.
  void finish(std::uint64_t id);
  // Registers the listener of capture `id` (replacing an earlier one) and
  // gives its cancel flag; none when that capture is no longer the active one.
  std::optional<CancelToken> register_listener(std::uint64_t id, std::shared_ptr<HotkeyListener> listener);
  // Sets the active capture's cancel flag and stops its listener (outside the
  // lock); the listener error's text when that stop fails. Nothing to cancel
  // is a success.
  Result<void, std::string> cancel();

 private:
  struct Active {
    CancelToken cancel{};
    std::uint64_t id = 0;
    std::shared_ptr<HotkeyListener> listener;
  };
  std::mutex mutex_;
  std::optional<Active> active_;
  std::uint64_t next_id_ = 1;
};

// What the capture worker hands back.
struct HotkeyCaptureWorkerOutcome {
  enum class Kind { captured, timeout, cancelled, failed };
  Kind kind = Kind::timeout;
  std::string text;  // the accelerator text (captured) or the failure text (failed)
  bool operator==(const HotkeyCaptureWorkerOutcome&) const = default;
};

// The HotkeyCaptureResult answered for it (a failure answers "cancelled").
std::string serialize_hotkey_capture_result(const HotkeyCaptureWorkerOutcome& outcome);

// The capture worker (blocking): a fresh listener registered with capture
// `capture_id`, a cancel watcher polling every 5 ms, one capture.
HotkeyCaptureWorkerOutcome run_hotkey_capture(CommandHost& host, CommandState& state, HotkeyCaptureState& captures,
                                              std::uint64_t capture_id,
                                              std::chrono::milliseconds timeout = kHotkeyCaptureTimeout);

// The whole command: the outcome to answer, or its AppError.
Result<HotkeyCaptureWorkerOutcome, AppError> capture_hotkey(const CommandContext& context, HotkeyCaptureState& captures,
                                                            std::chrono::milliseconds timeout = kHotkeyCaptureTimeout);

void register_hotkey_capture_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                                      std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
