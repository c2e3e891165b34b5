/*
 * Connects the recording runtime, the quick add, the repeat and the prepared-microphone slot to
 * the running application by filling its factories. Most links are lambdas that hold the App by
 * reference and look up the state, shell or windows at the moment of the call, so a part created
 * later is still found and an absent one turns into a fallback value. The App must therefore
 * outlive the runtime and the quick add built here. The quick add is also put in the registry,
 * where the page's commands reach the same object the hotkey uses.
 */
#include "voxmerin/recording/app_wiring.hpp"

#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/recording/recording_runtime.hpp"
#include "voxmerin/app_core/command_dispatch.hpp"
#include "voxmerin/app_core/session_events.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/text_delivery/app_key_output.hpp"
#include "voxmerin/windows/desktop_windows.hpp"

namespace voxmerin::recording {

namespace {

// The program's windows, once the tray step made them.
std::shared_ptr<windows::DesktopWindowsRuntime> desktop_windows_of(app_core::App& app) {
  // The cast gives null both when no windows exist yet and when they are of another type, so
  // callers have to test the result.
  return std::dynamic_pointer_cast<windows::DesktopWindowsRuntime>(app.windows());
}

// The widget's live level display and the per-microphone level profiles in
// the application data folder.
void use_widget_levels(app_core::App& app, RecordingRuntimeDeps& deps) {
  // The load and save lambdas share ownership of this one store, so it lives as long as either of
  // them.
  auto store = std::make_shared<windows::AudioLevelProfileStore>(desktop_data_folder() / "widget-audio-profiles.json");
  deps.load_level_profile = [&app, store](const std::string& microphone_id) {
    auto windows = desktop_windows_of(app);
    return windows ? windows::load_widget_audio_profile(*store, *windows->shared_host(), microphone_id)
                   : kDefaultLevelCalibration;
  };
  deps.log_level_pipeline_start = [&app](std::uint64_t stream_id, const std::string& microphone_id,
                                         LevelCalibration calibration) {
    if (auto windows = desktop_windows_of(app)) {
      windows->widget_audio().log_widget_audio_pipeline_start(stream_id, microphone_id, calibration);
    }
  };
  // Without windows the receiver is simply destroyed when the call ends, and the recording goes on
  // without a level display.
  deps.start_level_display = [&app](std::uint64_t stream_id, Receiver<LevelReading> levels) {
    if (auto windows = desktop_windows_of(app)) {
      windows->widget_audio().start_widget_audio_level_thread(true, stream_id, std::move(levels));
    }
  };
  deps.save_level_observation = [&app, store](const std::string& microphone_id,
                                              const AudioLevelProfileObservation& observation) {
    if (auto windows = desktop_windows_of(app)) {
      (void)windows::save_widget_audio_profile_observation(*store, *windows->shared_host(), microphone_id,
                                                           observation);
    }
  };
}

std::shared_ptr<QuickAddReplacement> make_app_quick_add(app_core::App& app) {
  QuickAddDeps deps;
  deps.core = app.core_services();
  deps.state = [&app] { return app.app_state(); };
  deps.desktop = platform::make_x11_desktop_input_state();
  deps.copy_selection = [&app] { return key_output_copy_selection(*text_delivery::program_key_output(app)); };
  deps.spawn_blocking = [&app](std::function<void()> task) {
    // False without a shell tells the caller that the task was not queued and will not run.
    return app.shell() && app.shell()->spawn_blocking(std::move(task));
  };
  deps.show_main_window = [&app]() -> Result<void, std::string> {
    if (!app.windows()) return Err(std::string("main window is unavailable"));
    return app.windows()->show_main_window();
  };
  // The moved-from deps must not be used after this line; the registry and the runtime then share
  // this one object and its pending request.
  auto quick_add = std::make_shared<QuickAddReplacement>(std::move(deps));
  (void)app.registry().manage(quick_add);
  return quick_add;
}

}  // namespace

void use_recording_runtime(app_core::AppFactories& factories) {
  factories.recording_runtime = [](app_core::App& app) -> std::shared_ptr<app_core::RecordingRuntime> {
    RecordingRuntimeDeps deps;
    deps.core = app.core_services();
    deps.state = [&app] { return app.app_state(); };
    deps.settings = [&app] {
      // The store is asked on each call, so changed settings apply without rebuilding the runtime;
      // before a store exists, the defaults are used.
      auto store = app.data_store();
      return store ? desktop_data_store_settings(*store) : DesktopSettings{};
    };
    deps.audio_host = platform::pulse_audio_host();
    deps.cue_player = std::make_shared<OutputDeviceCueSoundPlayer>(deps.audio_host);
    deps.spawn_blocking = [&app](std::function<void()> task) {
      return app.shell() && app.shell()->spawn_blocking(std::move(task));
    };
    deps.blocked_by_update = [&app] { return app.update_installing(); };
    deps.open_available_update_dialog = [&app]() -> Result<void, std::string> {
      auto updates = app.registry().get<app_core::AppUpdateService>();
      if (!updates) return Err(std::string("no update is currently available"));
      return updates->open_available_update_dialog();
    };
    use_widget_levels(app, deps);
    deps.quick_add = make_app_quick_add(app);
    deps.repeat_state = std::make_shared<RepeatLastDictationState>();
    (void)app.registry().manage(deps.repeat_state);
    deps.repeat.core = app.core_services();
    // Taken once, as it stands when the factory runs, unlike the settings above, which look the
    // store up again each time.
    deps.repeat.store = app.data_store();
    deps.repeat.key_output = [&app] { return text_delivery::program_key_output(app); };
    deps.recent_resume_recovery = [&app]() -> std::optional<HotkeyResumeRecovery> {
      auto hotkeys = app.hotkeys();
      return hotkeys ? recent_hotkey_resume_recovery(hotkeys) : std::nullopt;
    };
    return make_recording_runtime(std::move(deps));
  };
  // The handler set before is moved into the new lambda and runs first. Plain assignment would
  // drop the commands that other modules had registered.
  factories.register_commands = [earlier = std::move(factories.register_commands)](
                                    app_core::App& app, app_core::CommandDispatcher& commands) {
    if (earlier) earlier(app, commands);
    register_quick_add_commands(commands);
  };
  factories.prepared_microphone = [](app_core::App& app) -> std::shared_ptr<app_core::PreparedMicrophoneSlot> {
    // Hands out the slot of the existing runtime, so both work on the same microphone; null while
    // there is no runtime.
    return app.recording() ? app.recording()->prepared_microphone() : nullptr;
  };
}

}  // namespace voxmerin::recording
