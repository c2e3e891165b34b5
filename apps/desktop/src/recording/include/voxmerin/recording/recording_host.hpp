#pragma once

// What the recording runtime and the quick add of a replacement need of the
// rest of the program besides the core services: the application's dictation
// record, the settings, the blocking pool, the update service, the
// processing queue, the main window, a copy of the selection through the
// program's key output, the widget's live levels and the hotkeys' recent
// resume recovery. The application core implements it; tests use a double.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/core/recognition_job.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/key_output/key_output_error.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/recording/dictation_state.hpp"

namespace voxmerin::recording {

class RecordingHost {
 public:
  virtual ~RecordingHost() = default;

  // The application's dictation record; null until the application state exists.
  virtual std::shared_ptr<DictationRecordState> dictation() = 0;
  virtual DesktopSettings settings() = 0;
  // Runs a task on the blocking pool; false when it cannot be queued.
  virtual bool spawn_blocking(std::function<void()> task) = 0;

  // ---- updates
  // A required update or an update being installed.
  virtual bool blocked_by_update() = 0;
  // Shows the main window with the dialog of the available update;
  // "no update is currently available" when none is offered.
  virtual Result<void, std::string> open_available_update_dialog() = 0;

  // Hands a finished recording to the processing worker; "processing worker
  // is unavailable" without one.
  virtual Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob job) = 0;

  // ---- the quick add
  virtual Result<void, std::string> show_main_window() = 0;
  // Copies the focused application's selection through the program's key
  // output (none: nothing was selected).
  virtual Result<std::optional<std::string>, KeyOutputError> copy_selection() = 0;

  // ---- the widget's live levels and the microphones' level profiles
  virtual void start_level_display(std::uint64_t stream_id, Receiver<LevelReading> levels) = 0;
  virtual LevelCalibration load_level_profile(const std::string& microphone_id) = 0;
  virtual void log_level_pipeline_start(std::uint64_t stream_id, const std::string& microphone_id,
                                        LevelCalibration calibration) = 0;
  // Adds a finished recording's level observation to the microphone's
  // profile and answers the microphone's calibration after it (none when
  // the save failed); it logs or reports its own outcome. Called off the
  // dictation's path (the runtime's profile writer).
  virtual std::optional<LevelCalibration> save_level_observation(const std::string& microphone_id,
                                                                 const AudioLevelProfileObservation& observation) = 0;

  // The hotkey listener's resume or unlock recovery that began at most 30 s
  // ago; it explains refused and failed starts.
  virtual std::optional<HotkeyResumeRecovery> recent_resume_recovery() = 0;
};

}  // namespace voxmerin::recording
