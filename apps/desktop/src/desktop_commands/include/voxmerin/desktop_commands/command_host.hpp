#pragma once

// What the command handlers ask of the running program beyond the data store
// they are handed and the managed states they look up through the command
// call (CommandState, HotkeyCaptureState): the shell's autostart manager and
// file dialogs, the hotkey runtime, the recording runtime's prepared
// microphone and microphone test, the capture devices, the converter of
// earlier-product profiles and the program's version. The application core
// implements it over the App (its command_host_wiring.cpp); tests use a
// double.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/legacy_migration.hpp"
#include "voxmerin/hotkey_listener/hotkey_listener.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin {
class Dialogs;
}
namespace voxmerin::platform {
class Launcher;
}

namespace voxmerin::desktop_commands {

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // ---- the shell's autostart manager
  virtual Result<bool, std::string> autostart_enabled() = 0;
  virtual Result<void, std::string> set_autostart_enabled(bool enabled) = 0;

  // ---- the hotkey runtime's running listener (each a success while the
  // runtime has not started: it starts from the stored settings)
  // Retires the running listener and starts one for these bindings (rolling
  // back itself on failure); the failure carries the listener's own error
  // when the listener refused or failed.
  virtual Result<void, HotkeyRuntimeError> reset_hotkey_listener(std::string_view hotkey,
                                                                 const std::optional<HotkeyBinding>& quick_add,
                                                                 const std::optional<HotkeyBinding>& repeat) = 0;
  // The reset with the stored quick-add and repeat bindings.
  virtual Result<void, HotkeyRuntimeError> restore_saved_hotkey_listener(std::string_view hotkey) = 0;
  // Stops and removes the running listener.
  virtual Result<void, HotkeyRuntimeError> take_active_hotkey_listener() = 0;
  // The running listener's error while it is in the error state.
  virtual std::optional<HotkeyListenerError> hotkey_listener_error() = 0;
  // A new idle listener of its own for a capture.
  virtual std::shared_ptr<HotkeyListener> spawn_hotkey_listener() = 0;

  // ---- the recording runtime
  virtual void prime_prepared_microphone(std::string_view reason) = 0;
  virtual Result<MicrophoneTestResult, core::MicrophoneTestFailure> run_microphone_test(
      const std::function<bool(std::string json)>& send_level) = 0;

  // ---- devices, dialogs, profiles, version
  virtual AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual LegacySettingsConverter legacy_settings_converter() = 0;
  virtual std::string version() = 0;
  // The folder of the data file (backups go below it); empty when unknown.
  virtual std::filesystem::path data_folder() = 0;
  // A key output of its own for the test of one voice command (its own
  // clipboard worker; clipboard outcomes are dropped).
  virtual std::shared_ptr<KeyOutputHandle> new_command_test_key_output() = 0;

  // ---- system targets
  // Starts the browser, the file manager and the sound settings.
  virtual platform::Launcher& launcher() = 0;
  // The program's local data folder (the logs are below it); empty when unknown.
  virtual std::filesystem::path local_app_folder() = 0;
  // The visible restart (as_admin: with administrator rights): the program
  // shuts down and starts again; this process ends.
  virtual void restart_program(bool as_admin) = 0;

  // ---- retry of the last insertion
  // Asks the shell to minimise the main window (posted, not awaited); a
  // success when there is no main window. The error: the request did not
  // reach the shell.
  virtual Result<void, std::string> minimize_main_window() = 0;
  // Delivers `text` to the focused application through a key output of its
  // own (released at the end), with the delivery options of `settings`;
  // its clipboard incidents are reported as the retry's. The failure is the
  // delivery's: it told the user, or it was called off.
  virtual Result<void, text_delivery::DeliveryFailure> deliver_retry_text(std::string_view text,
                                                                          const DesktopSettings& settings) = 0;
};

}  // namespace voxmerin::desktop_commands
