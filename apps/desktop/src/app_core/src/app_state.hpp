#pragma once

// AppState: the one object through which every thread of the desktop program
// learns and changes what the dictation machinery is doing, with the slots of
// the workers and the shared handles those threads need. It is made of
// sub-states, each under its own lock and with a small interface of its own:
//
//   - the dictation record (recording::DictationRecordState: phase, pending
//     jobs, who owns the text output, the update gate, the revision the user
//     interface follows; decided by the recording module's code; closed by
//     the program's stop);
//   - the user-interface synchronisation's own part (UiSyncState: the last
//     widget revision applied; the request goes through the dictation record);
//   - the worker slots (WorkerSlots: the processing and file workers);
//   - the widget's live level (WidgetLevelState: the latest sample).
//
// Lock order: the dictation record's lock, then its stop-tracker lock; the
// record's lock, then the level-sample lock. No log write, window operation or synchronisation
// request under the record's lock. Services (log, reports, notices, events)
// are the core services', never the state's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/recording/dictation_state.hpp"

namespace voxmerin::app_core {

// ---- the user-interface synchronisation's part ------------------------------------

class UiSyncState {
 public:
  // A snapshot older than the last one applied is stale; an equal or newer
  // one is recorded and may be applied.
  bool claim_widget_revision(std::uint64_t revision);

 private:
  std::mutex mutex_;
  std::uint64_t last_widget_revision_ = 0;
};

// ---- the worker slots ---------------------------------------------------------------

class WorkerSlots {
 public:
  void install_processing_worker(std::unique_ptr<core::ProcessingWorker> worker);
  std::unique_ptr<core::ProcessingWorker> take_processing_worker();
  // Hands the job to the processing worker under the slot's lock;
  // unavailable without one.
  Result<void, core::ProcessingWorkerError> enqueue_recognition_job(std::uint64_t job_id, core::RecognitionJob job);

  void install_file_processing_worker(std::shared_ptr<core::FileProcessingWorker> worker);
  std::shared_ptr<core::FileProcessingWorker> take_file_processing_worker();
  // Each unavailable when the slot is empty.
  Result<void, core::FileWorkerError> notify_file_processing_worker();
  Result<void, core::FileWorkerError> stop_file_processing_for_update(std::chrono::milliseconds timeout);
  Result<void, core::FileWorkerError> resume_file_processing_after_update();
  // With a worker: through it; without one: `direct` (the store's own change).
  Result<FilesSnapshot, core::FileWorkerError> clear_file_tasks_through_worker(
      const std::function<Result<FilesSnapshot, IoError>()>& direct);
  Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_file_task_through_worker(
      std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, IoError>()>& direct);

 private:
  std::shared_ptr<core::FileProcessingWorker> file_worker();

  std::mutex processing_mutex_;
  std::unique_ptr<core::ProcessingWorker> processing_worker_;
  std::mutex file_worker_mutex_;
  std::shared_ptr<core::FileProcessingWorker> file_processing_worker_;
};

// ---- the widget's live level ----------------------------------------------------------

class WidgetLevelState {
 public:
  void store(WidgetAudioLevelSample sample);
  // A snapshot with a stream gets the stored sample of that stream (or none);
  // a snapshot without one forgets the stored sample.
  void attach_latest(WidgetSnapshot& snapshot);

 private:
  std::mutex level_mutex_;
  std::optional<WidgetAudioLevelSample> latest_;
};

// ---- AppState ---------------------------------------------------------------------------

// What AppState is built from.
struct AppStateDeps {
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<core::ModelRunnerControl> model_runner;
  std::shared_ptr<core::PreparedMicrophoneControl> prepared_microphone;  // null: nothing to invalidate
  std::shared_ptr<core::DesktopWindows> windows;                         // null: no windows
  // request_desktop_ui_sync for this application.
  std::function<void()> request_ui_sync;
  // The program's stop (App::program_stop()), read by the state and its
  // dictation record and requested by the stop's first step.
  CancelToken program_stop;
  // Environment lookup for VOXMERIN_WIDGET_AUDIO_DEBUG; the process's when empty.
  std::function<std::optional<std::string>(const char*)> getenv;
};

// Unset: false. Trimmed and in any letter case, "true" and "1" mean true and
// "false" false; anything else (or a value that is not UTF-8) means false
// and logs the warning "widget_audio_debug_flag_invalid".
bool read_widget_audio_debug_flag(core::CoreServices& core,
                                  const std::function<std::optional<std::string>(const char*)>& getenv);

class AppState {
 public:
  explicit AppState(AppStateDeps deps);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- the sub-states
  recording::DictationRecordState& dictation() { return *dictation_; }
  const std::shared_ptr<recording::DictationRecordState>& shared_dictation() const { return dictation_; }
  UiSyncState& ui_sync() { return ui_sync_; }
  WorkerSlots& workers() { return workers_; }
  WidgetLevelState& widget_level() { return widget_level_; }

  // ---- the shared handles
  const std::shared_ptr<core::ModelRunnerControl>& model_runner() const { return deps_.model_runner; }
  const std::shared_ptr<core::PreparedMicrophoneControl>& prepared_microphone() const {
    return deps_.prepared_microphone;
  }
  const std::shared_ptr<core::DesktopWindows>& windows() const { return deps_.windows; }
  bool widget_audio_debug() const { return widget_audio_debug_; }
  const CancelToken& program_stop() const { return deps_.program_stop; }

  // ---- lock-free flags
  std::atomic<bool> command_trigger_editor_focused{false};

  // ---- the hotkey runtime's error (its own lock): no revision change, no
  // synchronisation (callers emit "desktop-home-changed" themselves).
  void set_hotkey_runtime_error(std::optional<std::string> text);
  std::optional<std::string> read_hotkey_runtime_error();

  // ---- operations over several sub-states
  // The widget snapshot under the record's lock, with the latest level attached.
  WidgetSnapshot read_widget_snapshot();
  // Invalidates the prepared microphone and logs "prepared_microphone_invalidated".
  void invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation reason);
  // The microphone invalidated, the dictation quiet, the microphone settled
  // and the model runner stopped, all within `timeout`.
  Result<void, std::string> quiesce_desktop_work_for_update(std::chrono::milliseconds timeout);

 private:
  AppStateDeps deps_;
  bool widget_audio_debug_ = false;
  std::shared_ptr<recording::DictationRecordState> dictation_;
  UiSyncState ui_sync_;
  WorkerSlots workers_;
  WidgetLevelState widget_level_;
  std::mutex hotkey_error_mutex_;
  std::optional<std::string> hotkey_runtime_error_;
};

}  // namespace voxmerin::app_core
