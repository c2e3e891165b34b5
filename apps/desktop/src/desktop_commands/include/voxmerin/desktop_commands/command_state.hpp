#pragma once

// What the command handlers read and ask of the application state: the
// widget's status, the last failed microphone start, the hotkey runtime's
// error, a user-interface synchronisation, the prepared microphone's
// settings and the file worker's slot; and the core services they log,
// report, notify and emit through. Managed by the
// application as the state "appState" of the commands (a handler that finds
// it missing answers the state-missing refusal); tests use a double.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::desktop_commands {

class CommandState {
 public:
  virtual ~CommandState() = default;

  virtual core::CoreServices& core() = 0;

  // The status the widget shows now.
  virtual WidgetStatus widget_status() = 0;
  // The category of the last failed microphone start (cleared by an accepted start).
  virtual std::optional<core::MicrophoneStartFailure> last_start_failure() = 0;
  // The last error of the global hotkey runtime.
  virtual std::optional<std::string> hotkey_runtime_error() = 0;
  // A desktop user-interface synchronisation (home, tray, widget).
  virtual void request_ui_sync() = 0;
  // The prepared microphone follows the saved settings: true when the
  // microphone choice or the keep-open switch changed (the open device was
  // then released).
  virtual bool reconfigure_prepared_microphone(std::optional<std::string> microphone_id, bool keep_mic_hot) = 0;

  // ---- the file processing worker's slot
  // Wakes the worker; unavailable without one.
  virtual Result<void, core::FileWorkerError> notify_file_processing_worker() = 0;
  // With a worker: through it; without one: `direct` (the store's own change).
  virtual Result<FilesSnapshot, core::FileWorkerError> clear_file_tasks_through_worker(
      const std::function<Result<FilesSnapshot, IoError>()>& direct) = 0;
  virtual Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_file_task_through_worker(
      std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, IoError>()>& direct) = 0;
};

}  // namespace voxmerin::desktop_commands
