#pragma once

// The seams through which the application core reaches the runtimes and
// workers of the other subsystems: the recording runtime, the model runner
// worker, the processing and file processing workers, the windows (widget,
// notifications, main window, tray) and the update service. Each interface
// holds only what the core calls; the application core makes each runtime
// through its factory and wires it to the others.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/core/microphone_invalidation.hpp"
#include "voxmerin/core/model_runner_failure.hpp"
#include "voxmerin/core/notification_item.hpp"
#include "voxmerin/core/recognition_job.hpp"
#include "voxmerin/core/recording_request.hpp"
#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/data_file.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {

// ---- recording runtime ---------------------------------------------------

// What the core may do to the kept-open microphone's slot.
class PreparedMicrophoneControl {
 public:
  virtual ~PreparedMicrophoneControl() = default;
  virtual void invalidate(PreparedMicrophoneInvalidation reason) = 0;
  // False when the microphone is still opening or leased at the time-out.
  virtual bool wait_settled(std::chrono::milliseconds timeout) = 0;
  // A settings change: when the microphone choice or the keep-open switch
  // differs from the slot's, stores them, releases an open device and
  // answers true; false when both are unchanged.
  virtual bool reconfigure(std::optional<std::string> microphone_id, bool keep_mic_hot) = 0;
};

// A failed microphone test: what the settings page shows (message,
// recovery) and the detail for the log and the error report.
struct MicrophoneTestFailure {
  bool unexpected = false;
  std::string detail;
  std::string message;
  std::optional<std::string> recovery;
};

// What the home page shows of the last dictation start.
enum class MicrophoneStartFailure { no_microphone, permission_denied, error };

// The outcome of the three-second microphone test of the settings page.
struct MicrophoneTestOutcome {
  enum class Kind : std::uint8_t { passed, expected_failure, unexpected_failure };
  Kind kind = Kind::passed;
  // passed: the recording's audio URL (from the caller's encoder), 3000, the level.
  std::string audio_url;
  std::uint64_t duration_ms = 0;
  float signal_level = 0.0f;
  // failures: the user's texts and the technical detail.
  std::string message;
  std::optional<std::string> recovery;
  std::string detail;
};

// What an update asks of the recording. A required update (the version is
// below the policy's minimum) refuses new starts, while a dictation already
// recording still ends as usual and is recognised and delivered. An
// installation also refuses starts and ends the recording in progress,
// dropping its audio: the installer is about to replace the program.
enum class RecordingUpdateGate : std::uint8_t { open, required, installing };

// What the core, the hotkey runtime and the command handlers ask of the
// recording runtime.
class RecordingRuntime {
 public:
  virtual ~RecordingRuntime() = default;
  // On the main thread.
  virtual void request_start(const RecordingRequest& request) = 0;
  virtual void request_stop(const RecordingRequest& request) = 0;
  virtual void request_toggle(const RecordingRequest& request) = 0;

  // The kept-open microphone: opened in the background when it should be
  // open; its slot (AppState holds it); the settings commit's change of the
  // selected microphone or keepMicHot (true when anything changed).
  virtual void prime_prepared_microphone(std::string_view reason) = 0;
  virtual std::shared_ptr<PreparedMicrophoneControl> prepared_microphone() = 0;
  virtual bool reconfigure_prepared_microphone(const std::optional<std::string>& microphone_id, bool keep_hot) = 0;

  // The update service's gate on recording (RecordingUpdateGate).
  virtual void set_recording_update_gate(RecordingUpdateGate gate) = 0;

  // The microphone test (blocking, about three seconds); every level
  // reading's peak goes to `on_level` as it arrives; `encode_wav` turns the
  // finished recording into the answer's audio URL (or an error text).
  virtual MicrophoneTestOutcome run_microphone_test(
      std::function<void(float)> on_level,
      std::function<Result<std::string, std::string>(const InMemoryAudio&)> encode_wav) = 0;

  // Quick add replacement: the hotkey's press and release.
  virtual void start_quick_add_replacement() = 0;
  virtual void set_quick_add_hotkey_released() = 0;

  // Repeat of the last dictation: the hotkey's press and release.
  virtual void start_repeat_last_dictation() = 0;
  virtual void set_repeat_hotkey_released() = 0;
  // Shutdown: calls off the running repeat of the last dictation, and later
  // joins its worker (component "repeat_last_dictation") and the runtime's
  // other threads.
  virtual void call_off_repeat_last_dictation() = 0;
  virtual void shutdown_repeat_last_dictation(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
  // Shutdown, once the recording stop has ended: writes the microphones'
  // level observations still queued (component "level_profiles").
  virtual void finish_level_profile_writes(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
};

// ---- model runner worker -------------------------------------------------

// What the core asks of the model runner worker (the client side of the
// model runner). The failures are ModelRunnerFailure {event_id, diagnostic,
// event} ("model_runner_exited", "model_runner_start_failed", ...).
class ModelRunnerControl {
 public:
  virtual ~ModelRunnerControl() = default;
  // The failure channel's receiving end, once; afterwards `receiver_taken`.
  // The channel closes when the worker shuts down.
  virtual Result<Receiver<ModelRunnerFailure>, ModelRunnerControlError> take_failure_receiver() = 0;
  // Sends the shutdown command and returns at once.
  virtual void request_shutdown(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
  // Waits for the clean-up by the hard deadline, joins the worker thread and
  // records what did not stop cleanly.
  virtual void await_cleanup(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
  // Stops the model runner before an update installation.
  virtual Result<void, ModelRunnerControlError> stop_for_update(std::chrono::milliseconds timeout) = 0;
};

// ---- processing workers --------------------------------------------------

class ProcessingWorker {
 public:
  virtual ~ProcessingWorker() = default;
  // Hands a finished recording to the worker's queue; the job is consumed
  // either way.
  virtual Result<void, ProcessingWorkerError> enqueue_recognition_job(std::uint64_t job_id, RecognitionJob job) = 0;
  // Sets the stop flag and sends the stop message (a closed channel is fine).
  virtual void request_stop() = 0;
  // Joins the worker thread (component "processing_worker").
  virtual void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
};

class FileProcessingWorker {
 public:
  virtual ~FileProcessingWorker() = default;
  // shutting_down, unavailable.
  virtual Result<void, FileWorkerError> wake() = 0;
  virtual Result<FilesSnapshot, FileWorkerError> clear_queue() = 0;
  // None: no item has the id, or it is neither queued nor processing.
  virtual Result<std::optional<FilesSnapshot>, FileWorkerError> cancel_task(std::string_view task_id) = 0;
  virtual Result<void, FileWorkerError> stop_for_update(std::chrono::milliseconds timeout) = 0;
  virtual Result<void, FileWorkerError> recover_interrupted_tasks() = 0;
  // The earlier of this and the worker's own deadline wins.
  virtual void set_shutdown_deadline(const ShutdownBudget& budget) = 0;
  // Joins the worker thread (component "file_processing_worker").
  virtual void join(const ShutdownBudget& budget, ShutdownIssueLog& issues) = 0;
};

// ---- windows, widget, notifications, tray ----------------------------------

enum class WidgetPresentOutcome { applied, stale };

struct WidgetStartupOutcome {
  bool created = false;
  Diagnostic diagnostic;   // "widget_create" with its start-up context
  std::string error_text;  // when not created
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // Finds the window "main" (main_window_missing when missing),
  // unminimises, re-places, shows and focuses it.
  virtual Result<void, WindowError> show_main_window() = 0;
  virtual Result<bool, WindowError> main_window_visible() = 0;
  virtual Result<void, WindowError> hide_main_window() = 0;
  // Called first for every window event.
  virtual void schedule_main_window_placement(const std::string& label, int window_event_kind) = 0;

  // Creates the widget window and calls `continuation` exactly once with the
  // outcome (or drops it on release_widget_startup_on_exit).
  virtual void run_widget_startup(std::function<void(WidgetStartupOutcome)> continuation) = 0;
  virtual void release_widget_startup_on_exit() = 0;
  // Emits "widget-state" and shows or hides the widget (the caller has
  // checked the revision).
  virtual Result<void, WindowError> present_widget_status(const WidgetSnapshot& snapshot) = 0;

  // Shows one notice (queued behind the one on screen).
  virtual void show_notification(const Notice& item) = 0;
  // Loads the notification window's page, hidden, ahead of the first notice.
  virtual void preload_notification_window() {}
  virtual bool notification_resize_matches(std::string_view window_label, std::string_view id,
                                           std::uint64_t generation) = 0;
  virtual void request_notification_resize(std::string_view id, std::uint64_t generation, double height) = 0;

  // The tray: builds it with its six items (on_item runs on the main thread).
  virtual Result<void, WindowError> build_tray(std::function<void(const std::string& item)> on_item) = 0;
  virtual Result<void, WindowError> set_tray_item_enabled(const std::string& item, bool enabled) = 0;
  virtual void show_startup_ready_signal() = 0;

  // The system's short information sound.
  virtual void play_information_sound() = 0;

  // After the main loop, before the shell goes: later calls (from timer
  // threads that wake late) fail instead of reaching the shell.
  virtual void detach_from_shell() {}
};

// ---- updates ----------------------------------------------------------------

class AppUpdateService {
 public:
  virtual ~AppUpdateService() = default;
  // Starts the background update task (the start-up check first).
  virtual void spawn_update_task() = 0;
  // Stops the background task at exit.
  virtual void stop() = 0;
  // True while an update is being installed (the hotkeys then do not recover).
  virtual bool installing() const = 0;
  // After each finished dictation: a check when the last one is old enough
  // (started in the background, never waited for).
  virtual void spawn_update_task_after_recognition() {}
  // Opens the update dialog for the offered version (the recording start
  // asks while an update is required); "no update is currently available".
  virtual Result<void, std::string> open_available_update_dialog() {
    return Err(std::string("no update is currently available"));
  }
};

}  // namespace voxmerin::core
