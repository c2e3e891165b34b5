#pragma once

// A double of the running program for the command tables, and the fixture
// of the works over it. The double: autostart and
// hotkey steps that can be made to fail, fixed devices and folders, scripted
// file dialogs, a recording launcher, the restarts asked for and a
// scripted delivery of the retried text.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_states.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/platform/fake_launcher.hpp"
#include "voxmerin/shell/dialogs.hpp"

namespace voxmerin::desktop_commands::testing {

struct FakeHost final : CommandHost {
  bool autostart = true;
  std::vector<std::string> autostart_calls;
  std::deque<Result<void, HotkeyRuntimeError>> reset_results;  // empty: success
  std::vector<std::string> reset_hotkeys;
  std::vector<InputDeviceDescriptor> devices;
  std::filesystem::path folder;
  int listener_takes = 0;
  int microphone_tests = 0;

  Result<bool, std::string> autostart_enabled() override { return autostart; }
  Result<void, std::string> set_autostart_enabled(bool enabled) override {
    autostart_calls.push_back(enabled ? "enable" : "disable");
    autostart = enabled;
    return Ok{};
  }
  Result<void, HotkeyRuntimeError> reset_hotkey_listener(std::string_view hotkey, const std::optional<HotkeyBinding>&,
                                                         const std::optional<HotkeyBinding>&) override {
    reset_hotkeys.emplace_back(hotkey);
    if (reset_results.empty()) return Ok{};
    auto result = std::move(reset_results.front());
    reset_results.pop_front();
    return result;
  }
  Result<void, HotkeyRuntimeError> restore_saved_hotkey_listener(std::string_view) override { return Ok{}; }
  Result<void, HotkeyRuntimeError> take_active_hotkey_listener() override {
    ++listener_takes;
    return Ok{};
  }
  std::optional<HotkeyListenerError> hotkey_listener_error() override { return std::nullopt; }
  std::shared_ptr<HotkeyListener> spawn_hotkey_listener() override { return nullptr; }
  void prime_prepared_microphone(std::string_view) override {}
  Result<MicrophoneTestResult, core::MicrophoneTestFailure> run_microphone_test(
      const std::function<bool(std::string)>&) override {
    ++microphone_tests;
    return MicrophoneTestResult{};
  }
  AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices() override { return devices; }
  ScriptedDialogs scripted_dialogs;
  Dialogs* dialogs_in_use = &scripted_dialogs;
  Dialogs& dialogs() override { return *dialogs_in_use; }
  LegacySettingsConverter legacy_settings_converter() override { return {}; }
  std::string version() override { return "0.1.0"; }
  std::filesystem::path data_folder() override { return folder; }

  platform::FakeLauncher started;
  std::filesystem::path local;
  std::vector<bool> restarts;  // as_admin of each restart asked for
  platform::Launcher& launcher() override { return started; }
  std::filesystem::path local_app_folder() override { return local; }
  void restart_program(bool as_admin) override { restarts.push_back(as_admin); }

  std::optional<std::string> minimize_failure;
  int minimized = 0;
  std::vector<std::string> delivered;                              // the texts handed to the delivery
  std::optional<text_delivery::DeliveryFailure> delivery_failure;  // what the delivery answers
  std::function<void()> during_delivery;                           // runs inside the delivery
  Result<void, std::string> minimize_main_window() override {
    if (minimize_failure) return Err(*minimize_failure);
    ++minimized;
    return Ok{};
  }
  Result<void, text_delivery::DeliveryFailure> deliver_retry_text(std::string_view text,
                                                                  const DesktopSettings&) override {
    delivered.emplace_back(text);
    if (during_delivery) during_delivery();
    if (delivery_failure) return Err(*delivery_failure);
    return Ok{};
  }

  // ---- the test of one voice command (no key output: key commands fail)
  std::shared_ptr<KeyOutputHandle> new_command_test_key_output() override { return nullptr; }
};

// The works of the commands against the real states of command_states.hpp
// and the host double.
class CommandTest : public CommandStatesTest {
 protected:
  void SetUp() override {
    CommandStatesTest::SetUp();
    host.folder = temp.path();
  }
  CommandContext context() { return {host, *state, *store}; }

  FakeHost host;
};

}  // namespace voxmerin::desktop_commands::testing
