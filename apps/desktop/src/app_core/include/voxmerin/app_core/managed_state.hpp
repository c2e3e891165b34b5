#pragma once

// Small managed states registered by the run sequence and the set-up steps
// (the larger ones, AppState, ErrorDetailsQueue, DesktopDataStore and the
// legacy installation's LegacyFolderPrompt, have headers of their own).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::app_core {

// The installation's anonymous identity, none when reporting has none.
struct MonitoringIdentity {
  std::optional<std::string> id;
};

// The capture of a new hotkey combination from the settings page: at most
// one at a time in the process. A capture is begun by its command, finds its
// listener registered by the capture worker, may be cancelled from any
// thread (the cancel command, a restart, the main window hidden) and is
// finished by its command. Registered idle at start-up.
class HotkeyCaptureState {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;
  struct Capture {
    CancelFlag cancel;
    std::uint64_t id = 0;
  };

  // A fresh capture (ids 1, 2, 3, ...), or "hotkey capture is already active".
  Result<Capture, std::string> begin();
  // Ends the capture `id`; another id leaves the state alone.
  void finish(std::uint64_t id);
  // Registers the listener of capture `id` (replacing an earlier one) and
  // gives its cancel flag; none when that capture is no longer the active one.
  std::optional<CancelFlag> register_listener(std::uint64_t id, std::shared_ptr<HotkeyListener> listener);
  // Sets the active capture's cancel flag and stops its listener (outside the
  // lock); the listener error's text when that stop fails. Nothing to cancel
  // is a success.
  Result<void, std::string> cancel();

 private:
  struct Active {
    CancelFlag cancel;
    std::uint64_t id = 0;
    std::shared_ptr<HotkeyListener> listener;
  };
  std::mutex mutex_;
  std::optional<Active> active_;
  std::uint64_t next_id_ = 1;
};

}  // namespace voxmerin::app_core
