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

#include <gtest/gtest.h>

#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/testing/json_lines.hpp"
#include "voxmerin/testing/temp_folder.hpp"
#include "voxmerin/platform/fake_launcher.hpp"
#include "voxmerin/shell/dialogs.hpp"

namespace voxmerin::desktop_commands::testing {

struct FakeHost final : CommandHost {
  bool autostart = true;
  std::vector<std::string> autostart_calls;
  std::deque<Result<void, std::string>> reset_results;  // empty: success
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
  Result<void, std::string> reset_hotkey_listener(std::string_view hotkey, const std::optional<HotkeyBinding>&,
                                                  const std::optional<HotkeyBinding>&) override {
    reset_hotkeys.emplace_back(hotkey);
    if (reset_results.empty()) return Ok{};
    auto result = std::move(reset_results.front());
    reset_results.pop_front();
    return result;
  }
  Result<void, std::string> restore_saved_hotkey_listener(std::string_view) override { return Ok{}; }
  Result<void, std::string> take_active_hotkey_listener() override {
    ++listener_takes;
    return Ok{};
  }
  std::optional<std::string> hotkey_listener_error_message() override { return std::nullopt; }
  std::shared_ptr<HotkeyListener> spawn_hotkey_listener() override { return nullptr; }
  bool reconfigure_prepared_microphone(std::optional<std::string>, bool) override { return false; }
  void prime_prepared_microphone(std::string_view) override {}
  Result<MicrophoneTestResult, app_core::MicrophoneTestFailure> run_microphone_test(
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
  void emit_home_changed() override { ++home_changed; }

  platform::FakeLauncher started;
  std::filesystem::path local;
  std::vector<bool> restarts;  // as_admin of each restart asked for
  int home_changed = 0;
  platform::Launcher& launcher() override { return started; }
  std::filesystem::path local_app_folder() override { return local; }
  void restart_program(bool as_admin) override { restarts.push_back(as_admin); }

  std::optional<std::string> minimize_failure;
  int minimized = 0;
  std::vector<std::string> delivered;           // the texts handed to the delivery
  std::optional<std::string> delivery_failure;  // what the delivery answers
  std::function<void()> during_delivery;        // runs inside the delivery
  Result<void, std::string> minimize_main_window() override {
    if (minimize_failure) return Err(*minimize_failure);
    ++minimized;
    return Ok{};
  }
  Result<void, std::string> deliver_retry_text(std::string_view text, const DesktopSettings&) override {
    delivered.emplace_back(text);
    if (during_delivery) during_delivery();
    if (delivery_failure) return Err(*delivery_failure);
    return Ok{};
  }
};


// The works of the commands against a real data store and application
// state in a fresh folder (the log in <folder>/logs), with the host double.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.folder = temp.path();
    DesktopDataLoadOptions options;
    options.io.protector = std::make_shared<FakeUserDataProtector>();
    auto loaded = desktop_data_store_load(temp.path(), std::move(options));
    ASSERT_TRUE(loaded) << loaded.error().message;
    store = loaded->store;
    app_core::AppStateDeps deps;
    deps.log = open_app_log(temp.path() / "logs", std::nullopt, {"session", "0.1.0"});
    deps.getenv = [](const char*) { return std::optional<std::string>(); };
    state = std::make_shared<app_core::AppState>(std::move(deps));
  }
  CommandContext context() { return {host, *state, *store}; }
  std::vector<json::Value> log_of(std::string_view event) const {
    return voxmerin::testing::records_with_event(temp.path() / "logs" / "voxmerin.jsonl", event);
  }

  voxmerin::testing::TempFolder temp{"desktop-commands"};
  FakeHost host;
  std::shared_ptr<DesktopDataStore> store;
  std::shared_ptr<app_core::AppState> state;
};

}  // namespace voxmerin::desktop_commands::testing
