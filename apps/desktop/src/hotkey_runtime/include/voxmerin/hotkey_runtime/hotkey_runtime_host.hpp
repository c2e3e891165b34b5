#pragma once

// What the hotkey runtime needs from the rest of the desktop program besides
// the core services (log, reports, notices, main thread, UI events, shutdown
// flag: core::CoreServices): the saved settings, the application state's
// hotkey error text, the recording runtime with the repeat and quick-add
// actions, the prepared microphone, the update service, the session monitor
// and the hook backend.
//
// The application core implements it over AppState and its companions; the
// tests implement it with recording doubles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/core/microphone_invalidation.hpp"
#include "voxmerin/core/recording_request.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_listener/hotkey_backend.hpp"
#include "voxmerin/platform/session_monitor.hpp"
#include "voxmerin/records/desktop_settings.hpp"

namespace voxmerin {

// The hotkey settings of DesktopSettings, copied under the store's lock (their
// defaults without a store).
struct HotkeySettings {
  std::string hotkey = default_desktop_settings().hotkey;
  std::optional<std::string> quick_add_replacement_hotkey;
  std::optional<std::string> repeat_last_dictation_hotkey;
  HotkeyMode hotkey_mode = default_desktop_settings().hotkeyMode;
};

class HotkeyRuntimeHost {
 public:
  virtual ~HotkeyRuntimeHost() = default;

  // ---- data store and hotkey text
  virtual HotkeySettings hotkey_settings() = 0;
  virtual Result<HotkeyBinding, HotkeyListenerError> parse_hotkey(std::string_view text) = 0;

  // ---- application state (callers emit desktop-home-changed themselves)
  virtual void set_hotkey_runtime_error(std::optional<std::string> text) = 0;

  // ---- recording runtime
  virtual void request_recording_start(const core::RecordingRequest& request) = 0;
  virtual void request_recording_stop(const core::RecordingRequest& request) = 0;
  virtual void request_recording_toggle(const core::RecordingRequest& request) = 0;

  // ---- quick add replacement and repeat of the last dictation (absent when not managed):
  // the hotkeys' presses and releases, passed on
  virtual bool quick_add_managed() = 0;
  virtual void start_quick_add_replacement() = 0;
  virtual void set_quick_add_hotkey_released() = 0;
  virtual void start_repeat_last_dictation() = 0;
  virtual void set_repeat_hotkey_released() = 0;

  // ---- prepared microphone
  virtual void invalidate_prepared_microphone_logged(
      core::PreparedMicrophoneInvalidation reason) = 0;                 // resume, unlock
  virtual void prime_prepared_microphone(std::string_view reason) = 0;  // "resume", "unlock_screen"

  // ---- update service: an absent service is not installing
  virtual bool update_installing() = 0;

  // ---- the resume monitor's source of session events, bound to the widget window
  virtual Result<std::unique_ptr<platform::SessionMonitor>, std::string> start_session_monitor(
      platform::SessionEventHandler handler) = 0;

  // ---- a new hook backend for each listener
  virtual std::unique_ptr<HotkeyBackend> make_hotkey_backend() = 0;
};

}  // namespace voxmerin
