#pragma once

// A RecordingHost whose calls outside a double's interest answer as a quiet
// program would: default settings, no update, a processing queue that takes
// every job, a main window that opens, nothing selected, no level display or
// profile, no recent resume. A double gives the dictation record and the
// blocking pool and overrides what its test looks at.

#include "voxmerin/recording/recording_host.hpp"

namespace voxmerin::recording::testing {

class StubRecordingHost : public RecordingHost {
 public:
  DesktopSettings settings() override { return {}; }
  bool blocked_by_update() override { return false; }
  Result<void, std::string> open_available_update_dialog() override { return Ok{}; }
  Result<void, std::string> enqueue_recognition_job(std::uint64_t, core::RecognitionJob) override { return Ok{}; }
  Result<void, std::string> show_main_window() override { return Ok{}; }
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override { return std::optional<std::string>(); }
  void start_level_display(std::uint64_t, Receiver<LevelReading>) override {}
  LevelCalibration load_level_profile(const std::string&) override { return kDefaultLevelCalibration; }
  void log_level_pipeline_start(std::uint64_t, const std::string&, LevelCalibration) override {}
  std::optional<LevelCalibration> save_level_observation(const std::string&,
                                                         const AudioLevelProfileObservation&) override {
    return std::nullopt;
  }
  std::optional<HotkeyResumeRecovery> recent_resume_recovery() override { return std::nullopt; }
};

}  // namespace voxmerin::recording::testing
