// The recording runtime of the program over its host adapter: the
// dictation record of AppState, the settings, the blocking pool, the update
// service, the processing queue, the main window, the program's key output,
// the widget's live levels with the microphones' level profiles and the
// hotkeys' recent resume recovery.

#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/recording/recording_runtime.hpp"
#include "voxmerin/shell/shell.hpp"
#include "voxmerin/windows/desktop_windows.hpp"
#include "wiring.hpp"

namespace voxmerin::app_core {

namespace {

// Looks its parts up through the App at each call rather than keeping them, so it can be made
// before they exist; a part that is not there gives null, defaults or an error. It holds the App
// by reference, so the App must outlive it.
class AppRecordingHost final : public recording::RecordingHost {
 public:
  explicit AppRecordingHost(App& app)
      : app_(app),
        level_profiles_(
            std::make_shared<windows::AudioLevelProfileStore>(desktop_data_folder() / "widget-audio-profiles.json")) {}

  std::shared_ptr<recording::DictationRecordState> dictation() override {
    auto state = app_.app_state();
    return state ? state->shared_dictation() : nullptr;
  }
  // Without a data store the runtime works with default settings instead of failing.
  DesktopSettings settings() override {
    auto store = app_.data_store();
    return store ? desktop_data_store_settings(*store) : DesktopSettings{};
  }
  // False when there is no shell; the task is then dropped without being run.
  bool spawn_blocking(std::function<void()> task) override {
    return app_.shell() && app_.shell()->spawn_blocking(std::move(task));
  }
  bool blocked_by_update() override { return app_.update_installing(); }
  Result<void, std::string> open_available_update_dialog() override {
    auto updates = app_.registry().get<core::AppUpdateService>();
    if (!updates) return Err(std::string("no update is currently available"));
    return updates->open_available_update_dialog();
  }
  // A missing state is reported with the same text as an unavailable worker, so the caller has one
  // kind of failure to handle: a string.
  Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob job) override {
    auto state = app_.app_state();
    if (!state) return Err(core::ProcessingWorkerError{core::ProcessingWorkerErrorKind::unavailable}.display());
    if (auto queued = state->workers().enqueue_recognition_job(job_id, std::move(job)); !queued) {
      return Err(queued.error().display());
    }
    return Ok{};
  }
  Result<void, std::string> show_main_window() override {
    // Missing windows become a WindowError as well, so both failures leave through the same
    // display text below.
    auto shown = app_.windows() ? app_.windows()->show_main_window()
                                : Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
    if (!shown) return Err(shown.error().display());
    return Ok{};
  }
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override {
    return key_output_copy_selection(*program_key_output(app_));
  }

  // Without the desktop windows the receiver is destroyed on return, and nobody reads this
  // stream's levels.
  void start_level_display(std::uint64_t stream_id, Receiver<LevelReading> levels) override {
    if (auto windows = desktop_windows()) {
      windows->widget_audio().start_widget_audio_level_thread(true, stream_id, std::move(levels));
    }
  }
  // The default calibration stands in until the windows exist, so the caller has a value to work
  // with in either case.
  LevelCalibration load_level_profile(const std::string& microphone_id) override {
    auto windows = desktop_windows();
    return windows ? windows::load_widget_audio_profile(*level_profiles_, *app_.core_services(), microphone_id)
                   : kDefaultLevelCalibration;
  }
  void log_level_pipeline_start(std::uint64_t stream_id, const std::string& microphone_id,
                                LevelCalibration calibration) override {
    if (auto windows = desktop_windows()) {
      windows->widget_audio().log_widget_audio_pipeline_start(stream_id, microphone_id, calibration);
    }
  }
  std::optional<LevelCalibration> save_level_observation(const std::string& microphone_id,
                                                         const AudioLevelProfileObservation& observation) override {
    // The windows are only a condition here; the store used below belongs to this host.
    if (!desktop_windows()) return std::nullopt;
    auto saved = windows::save_widget_audio_profile_observation(*level_profiles_, *app_.core_services(), microphone_id,
                                                                observation);
    // The reason for a failed save is not passed on: to the caller it looks the same as having no
    // windows.
    if (!saved) return std::nullopt;
    return *saved;
  }

  std::optional<HotkeyResumeRecovery> recent_resume_recovery() override {
    auto hotkeys = app_.hotkeys();
    return hotkeys ? recent_hotkey_resume_recovery(hotkeys) : std::nullopt;
  }

 private:
  // The program's windows, once the tray step made them.
  std::shared_ptr<windows::DesktopWindowsRuntime> desktop_windows() {
    // The cast gives null both when there are no windows yet and when they are of another runtime
    // type, so each caller tests the result.
    return std::dynamic_pointer_cast<windows::DesktopWindowsRuntime>(app_.windows());
  }

  App& app_;
  // Loads and saves go through this one store, and so through the same profile file.
  std::shared_ptr<windows::AudioLevelProfileStore> level_profiles_;
};

}  // namespace

// Makes one host and shares it between the runtime, the quick-add and the repeat, so all three see
// the same dictation record and settings. The App is captured by reference here too and must
// outlive everything made.
std::shared_ptr<core::RecordingRuntime> make_app_recording_runtime(App& app) {
  auto host = std::make_shared<AppRecordingHost>(app);
  recording::RecordingRuntimeDeps deps;
  deps.core = app.core_services();
  deps.host = host;
  deps.audio_host = platform::pulse_audio_host();
  // The player takes the audio host from deps, so that field has to be filled first; cues and
  // recording then share one audio host.
  deps.cue_player = std::make_shared<OutputDeviceCueSoundPlayer>(deps.audio_host);

  recording::QuickAddDeps quick_add;
  quick_add.core = app.core_services();
  quick_add.host = host;
  quick_add.desktop = platform::make_x11_desktop_input_state();
  // The registry is given this same object on the next line, so the runtime and the registry share
  // its ownership.
  deps.quick_add = std::make_shared<recording::QuickAddReplacement>(std::move(quick_add));
  (void)app.registry().manage(deps.quick_add);

  recording::RepeatLastDictationDeps repeat;
  repeat.core = app.core_services();
  repeat.host = host;
  // Read once, while the runtime is being made, unlike the host's settings(), which asks for the
  // store at each call. The data store therefore has to be open before this function runs.
  repeat.store = app.data_store();
  // Wrapped in a function so that the key output is looked up at each repeat, not fixed at
  // start-up.
  repeat.key_output = [&app] { return program_key_output(app); };
  deps.repeat = std::make_shared<recording::RepeatLastDictation>(std::move(repeat));
  return recording::make_recording_runtime(std::move(deps));
}

}  // namespace voxmerin::app_core
