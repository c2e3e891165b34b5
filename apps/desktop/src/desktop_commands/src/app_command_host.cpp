/*
 * Binds the desktop command handlers to the running program. One host object is shared by all the
 * handler groups and turns their calls into calls on the app's services. It looks a service up at
 * each call instead of keeping it, so the handlers can be registered before the services exist;
 * only the launcher belongs to the host itself. A service that is still absent is answered per
 * method: an error for autostart and the microphone test, success for the hotkey calls and
 * minimising, an empty value or no action elsewhere.
 */
#include <utility>

#include "voxmerin/app_core/app.hpp"
#include "voxmerin/app_core/core_services.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/microphone_test.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/desktop_commands/command_target_picker.hpp"
#include "voxmerin/desktop_commands/desktop_commands.hpp"
#include "voxmerin/desktop_commands/file_commands.hpp"
#include "voxmerin/desktop_commands/history_commands.hpp"
#include "voxmerin/desktop_commands/home_snapshot.hpp"
#include "voxmerin/desktop_commands/hotkey_capture.hpp"
#include "voxmerin/desktop_commands/microphone_commands.hpp"
#include "voxmerin/desktop_commands/replacement_commands.hpp"
#include "voxmerin/desktop_commands/retry_last_insertion.hpp"
#include "voxmerin/desktop_commands/settings_commands.hpp"
#include "voxmerin/desktop_commands/settings_profiles.hpp"
#include "voxmerin/desktop_commands/voice_command_commands.hpp"
#include "voxmerin/app_core/session_events.hpp"
#include "voxmerin/desktop_commands/system_targets.hpp"
#include "voxmerin/hotkey_listener/x11_hook_backend.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/app_core/session_events.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/text_delivery/app_key_output.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"
#include "voxmerin/legacy_desktop_migration/conversion.hpp"
#include "voxmerin/platform/audio.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/launcher.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::desktop_commands {

namespace {

constexpr std::string_view kAutostartUnavailable = "autostart manager is unavailable";

// The running program: the shell's autostart manager and dialogs, the hotkey
// runtime (absent until the program is ready: the runtime then starts from
// the stored settings), the recording runtime and the PulseAudio devices.
class AppCommandHost final : public CommandHost {
 public:
  // Keeps only a reference, so the app must outlive this host and every handler that shares it. No
  // service is touched here.
  explicit AppCommandHost(app_core::App& app) : app_(app) {}

  // A missing manager is an error and not `false`, so a caller cannot mistake "unknown" for
  // "switched off" when it remembers the state to put back later.
  Result<bool, std::string> autostart_enabled() override {
    platform::Autostart* autostart = app_.autostart();
    if (!autostart) return Err(std::string(kAutostartUnavailable));
    return autostart->is_enabled();
  }
  Result<void, std::string> set_autostart_enabled(bool enabled) override {
    platform::Autostart* autostart = app_.autostart();
    if (!autostart) return Err(std::string(kAutostartUnavailable));
    return enabled ? autostart->enable() : autostart->disable();
  }

  // Without a runtime there is no listener to reset, and success lets a settings save go through
  // instead of being rolled back.
  Result<void, std::string> reset_hotkey_listener(std::string_view hotkey, const std::optional<HotkeyBinding>& quick_add,
                                                  const std::optional<HotkeyBinding>& repeat) override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    return voxmerin::reset_hotkey_listener(runtime, hotkey, quick_add, repeat);
  }
  Result<void, std::string> restore_saved_hotkey_listener(std::string_view hotkey) override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    return voxmerin::restore_saved_hotkey_listener(runtime, hotkey);
  }
  // First half of a hotkey capture, with restore_saved_hotkey_listener as its counterpart. Both
  // succeed without a runtime, so a capture can run before the program's own listener exists.
  Result<void, std::string> take_active_hotkey_listener() override {
    auto runtime = app_.hotkeys();
    if (!runtime) return Ok{};
    return voxmerin::take_active_hotkey_listener(runtime);
  }
  // No runtime reads the same as no error: the caller gets an empty optional in both cases.
  std::optional<std::string> hotkey_listener_error_message() override {
    auto runtime = app_.hotkeys();
    if (!runtime) return std::nullopt;
    return voxmerin::hotkey_listener_error_message(runtime);
  }
  // Builds a listener on an X11 hook backend of its own, apart from the runtime's; the caller's
  // shared pointer owns it.
  std::shared_ptr<HotkeyListener> spawn_hotkey_listener() override {
    auto [listener, events] = new_hotkey_listener(make_x11_hook_backend());
    // The capture reads no events; their receiver lives as long as the listener.
    auto receiver = std::make_shared<Receiver<HotkeyListenerEvent>>(std::move(events));
    // The deleter's capture is what keeps the receiver alive: the listener is deleted first, while
    // its event channel still has a receiving end, and the receiver is released only with the
    // deleter.
    return std::shared_ptr<HotkeyListener>(listener.release(), [receiver](HotkeyListener* l) { delete l; });
  }

  // `false` also covers the case where there is no app state or no prepared microphone yet.
  bool reconfigure_prepared_microphone(std::optional<std::string> microphone_id, bool keep_mic_hot) override {
    auto state = app_.app_state();
    if (!state || !state->prepared_microphone()) return false;
    return state->prepared_microphone()->reconfigure(std::move(microphone_id), keep_mic_hot);
  }
  void prime_prepared_microphone(std::string_view reason) override {
    if (app_.recording()) app_.recording()->prime_prepared_microphone(reason);
  }
  // Folds the runtime's outcome into a Result: `passed` becomes the measurement, any other kind
  // becomes a failure with its texts.
  Result<MicrophoneTestResult, app_core::MicrophoneTestFailure> run_microphone_test(
      const std::function<bool(std::string json)>& send_level) override {
    if (!app_.recording()) {
      // The leading `true` is the flag that the last return sets for `unexpected_failure`, so a
      // missing runtime is reported as that kind.
      return Err(app_core::MicrophoneTestFailure{true, "recording runtime is not running",
                                                 "Не удалось проверить микрофон.",
                                                 "Попробуйте ещё раз или перезапустите Voxmerin."});
    }
    // Each peak goes out as a JSON number. The sender's answer is dropped, so a page that no
    // longer listens does not end the test. `send_level` is captured by reference and must not be
    // called after this method returns.
    auto outcome = app_.recording()->run_microphone_test(
        [&send_level](float peak) { (void)send_level(json::format_f32(peak)); },
        [](const InMemoryAudio& audio) {
          return encode_microphone_test_wav(audio.samples, audio.sample_rate, audio.channels);
        });
    if (outcome.kind == app_core::MicrophoneTestOutcome::Kind::passed) {
      return MicrophoneTestResult{outcome.duration_ms, outcome.signal_level, std::move(outcome.audio_url)};
    }
    return Err(app_core::MicrophoneTestFailure{
        outcome.kind == app_core::MicrophoneTestOutcome::Kind::unexpected_failure, std::move(outcome.detail),
        std::move(outcome.message), std::move(outcome.recovery)});
  }

  // Asks PulseAudio directly, so the list does not depend on the recording runtime.
  AudioInputResult<std::vector<InputDeviceDescriptor>> list_input_devices() override {
    return voxmerin::list_input_devices(*platform::pulse_audio_host());
  }
  // The shell must exist before a command opens a dialog.
  Dialogs& dialogs() override { return app_.shell()->dialogs(); }
  // Profiles of the earlier product go through the same converter as its
  // installation's settings.
  LegacySettingsConverter legacy_settings_converter() override { return voxmerin::legacy_settings_converter(); }
  std::string version() override { return build_version(); }
  // The folder that holds the store's file: a store at /a/b/store.json gives /a/b. The path is
  // empty until the store is there.
  std::filesystem::path data_folder() override {
    auto store = app_.data_store();
    return store ? store->path().parent_path() : std::filesystem::path();
  }
  void emit_home_changed() override { app_core::emit_desktop_home_changed(*app_.core_services()); }
  // Makes a new output per call, unlike deliver_retry_text, which shares the program's. The lock
  // state is null when no session events are registered.
  std::shared_ptr<KeyOutputHandle> new_command_test_key_output() override {
    auto session = app_.registry().get<app_core::SessionEvents>();
    return new_x11_key_output(default_key_output_platform(session ? session->lock_state() : nullptr));
  }

  platform::Launcher& launcher() override { return *launcher_; }
  std::filesystem::path local_app_folder() override { return voxmerin::local_data_folder(); }
  // Returns nothing, so a restart that fails to start is not reported through this call.
  void restart_program(bool as_admin) override {
    if (as_admin) {
      app_.restart_as_administrator();
    } else {
      app_.restart_visible();
    }
  }

  // No shell or no main window counts as done, since nothing is in the way of the focus; only a
  // failed minimise is an error.
  Result<void, std::string> minimize_main_window() override {
    Shell* shell = app_.shell();
    if (!shell || !shell->has_window("main")) return Ok{};
    return shell->minimize("main");
  }
  Result<void, std::string> deliver_retry_text(std::string_view text, const DesktopSettings& settings) override {
    // The program's key output, so the retry's keys never interleave with a
    // dictation's; what comes of its paste is reported as the retry's.
    return text_delivery::deliver_text_insertion(
        *app_.core_services(), *text_delivery::program_key_output(app_), text,
        text_delivery::text_delivery_options_from_settings(settings), nullptr, nullptr,
        text_delivery::app_clipboard_outcome_reporter(app_, app_core::ClipboardReporter::retry_key_output));
  }

 private:
  app_core::App& app_;
  // launcher() hands out a reference to this object, valid only while the host lives.
  std::unique_ptr<platform::Launcher> launcher_ = platform::make_linux_launcher();
};

}  // namespace

// Each group gets its own shared pointer to the same host. A new group must be added here for its
// commands to reach the dispatcher.
void register_desktop_commands(app_core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host) {
  register_settings_commands(dispatcher, host);
  register_hotkey_capture_commands(dispatcher, host);
  register_microphone_commands(dispatcher, host);
  register_settings_profile_commands(dispatcher, host);
  register_home_commands(dispatcher, host);
  register_history_commands(dispatcher, host);
  register_replacement_commands(dispatcher, host);
  register_voice_command_commands(dispatcher, host);
  register_file_commands(dispatcher, host);
  register_system_target_commands(dispatcher, host);
  register_command_target_picker(dispatcher, host);
  register_retry_last_insertion(dispatcher, host);
}

std::shared_ptr<CommandHost> make_app_command_host(app_core::App& app) { return std::make_shared<AppCommandHost>(app); }

// The program's entry point; code with another host calls register_desktop_commands directly.
void register_app_desktop_commands(app_core::App& app, app_core::CommandDispatcher& dispatcher) {
  register_desktop_commands(dispatcher, make_app_command_host(app));
}

}  // namespace voxmerin::desktop_commands
