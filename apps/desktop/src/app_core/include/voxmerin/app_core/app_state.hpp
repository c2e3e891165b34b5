#pragma once

// AppState: the one object through which every thread of the desktop program
// learns and changes what the dictation machinery is doing (the dictation
// record: phase, pending jobs, who owns the text output, shutdown and update
// gates, the revision the user interface follows), plus the slots of the
// workers and the shared handles those threads need.
//
// Rules every writer keeps:
//   - the dictation record changes only under the main lock (lock());
//   - every change the user interface shows bumps `revision` in the same
//     critical section (bump_revision, saturating at 2^64 - 1), and after
//     unlocking the writer notifies (notify_recording_state_changed) or
//     requests a synchronisation;
//   - no log write, window operation or synchronisation request under the
//     main lock. Lock order: main lock, then the stop-tracker lock; main
//     lock, then the level-sample lock, then (after releasing it) the
//     stream-binding lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/app_core/widget_records.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/common/saturating.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::app_core {

// ---- the dictation record ----------------------------------------------------

struct PhaseIdle {};
struct PhaseStarting {
  std::uint64_t recording_id = 0;
  bool stop_requested = false;
  bool discard_requested = false;
};
struct PhaseRecording {
  std::unique_ptr<ActiveRecording> recording;
  std::uint64_t recording_id = 0;
};
struct PhaseStopping {};
using RecordingPhase = std::variant<PhaseIdle, PhaseStarting, PhaseRecording, PhaseStopping>;

struct DictationRecord {
  RecordingPhase phase = PhaseIdle{};
  std::uint64_t pending_jobs = 0;
  std::uint64_t next_job_id = 1;
  std::uint64_t next_recording_id = 1;
  std::uint64_t revision = 0;
  bool text_output_claimed = false;
  bool text_selection_active = false;
  bool ai_processing = false;
  bool text_delivery_started = false;
  bool shutting_down = false;
  bool update_gate_closed = false;

  bool idle() const { return std::holds_alternative<PhaseIdle>(phase); }
  // Nothing recorded, recognised, inserted or selected, no shutdown and no
  // update gate: a dictation, a repeat or a quick add may begin.
  bool open_for_new_work() const {
    return idle() && pending_jobs == 0 && !text_output_claimed && !text_selection_active && !shutting_down &&
           !update_gate_closed;
  }
};

inline void bump_revision(DictationRecord& record) { record.revision = saturating_increment(record.revision); }

// ---- the stop of a recording ---------------------------------------------------

// Tells the shutdown when the stop worker of a recording has registered (its
// thread can then be joined) or the stop has finished without one.
class RecordingStopTracker {
 public:
  enum class State { not_registered, registered, finished, taken };

  // The stop worker's spawner hands over the worker's thread handle; the
  // handle comes back when the stop has already finished or been taken.
  std::optional<NamedThread> register_worker(NamedThread worker);
  // When no stop worker has registered yet: finished, and every waiter woken.
  void finish();
  // Called by the stop worker as its last step: its own handle is let go
  // (nobody has to join it any more) and the stop counts as finished.
  void release_finished_worker();
  // Waits until a worker registered or the stop finished, at most until
  // `deadline`, then takes the state out (leaving "taken").
  std::pair<State, std::optional<NamedThread>> wait_and_take(MonotonicTime deadline);
  State state() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::not_registered;
  std::optional<NamedThread> worker_;
};

// ---- other members ---------------------------------------------------------------

// The binding of a level stream to the widget's front-end channel.
struct WidgetAudioStreamBinding {
  std::uint64_t stream_id = 0;
  std::uint64_t registration_id = 0;
  std::function<bool(std::string json)> send;
};

// What AppState is built from.
struct AppStateDeps {
  AppLogHandle log;
  std::shared_ptr<ModelRunnerWorker> model_runner;
  std::shared_ptr<PreparedMicrophoneSlot> prepared_microphone;  // null: nothing to invalidate
  std::shared_ptr<DesktopWindows> windows;                      // notifications; null: none shown
  // request_desktop_ui_sync for this application.
  std::function<void()> request_ui_sync;
  // Emits "desktop-home-changed" to all windows.
  std::function<Result<void, std::string>()> emit_home_changed;
  // The playNotificationSounds setting.
  std::function<bool()> notification_sounds_enabled;
  // Environment lookup for VOXMERIN_WIDGET_AUDIO_DEBUG; the process's when empty.
  std::function<std::optional<std::string>(const char*)> getenv;
};

// Unset: false. Trimmed and in any letter case, "true" and "1" mean true and
// "false" false; anything else (or a value that is not UTF-8) means false
// and logs the warning "widget_audio_debug_flag_invalid".
bool read_widget_audio_debug_flag(const AppLogHandle& log,
                                  const std::function<std::optional<std::string>(const char*)>& getenv);

class AppState {
 public:
  explicit AppState(AppStateDeps deps);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- the main lock and the dictation record
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Only with lock() held.
  DictationRecord& record() { return record_; }
  std::condition_variable& state_condition() { return changed_; }
  // A copy taken under the lock (tests, logs); the phase's recording is not copied.
  struct RecordView {
    int phase_index = 0;  // 0 Idle, 1 Starting, 2 Recording, 3 Stopping
    std::optional<std::uint64_t> recording_id;
    bool stop_requested = false;
    std::uint64_t pending_jobs = 0, next_job_id = 1, next_recording_id = 1, revision = 0;
    bool text_output_claimed = false, text_selection_active = false, ai_processing = false,
         text_delivery_started = false, shutting_down = false, update_gate_closed = false;
  };
  RecordView view();

  const AppLogHandle& log() const { return deps_.log; }
  const std::shared_ptr<ModelRunnerWorker>& model_runner() const { return deps_.model_runner; }
  const std::shared_ptr<PreparedMicrophoneSlot>& prepared_microphone() const { return deps_.prepared_microphone; }
  const std::shared_ptr<DesktopWindows>& windows() const { return deps_.windows; }
  bool widget_audio_debug() const { return widget_audio_debug_; }

  // ---- lock-free flags
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> command_trigger_editor_focused{false};

  // ---- notification and synchronisation
  void notify_recording_state_changed();
  void request_app_ui_sync();
  void emit_desktop_home_changed();
  void show_desktop_notification(const NotificationItem& item);
  void show_error_notification(const AppError& error);

  // ---- widget snapshot and levels
  WidgetSnapshot read_widget_snapshot();
  // The status table of the user-interface synchronisation, read from a
  // record under the main lock; `recording_id` gets the id of Starting and
  // Recording.
  static WidgetSnapshot snapshot_of(const DictationRecord& record, std::optional<std::uint64_t>* recording_id = nullptr);
  void attach_latest_audio_level(WidgetSnapshot& snapshot);
  std::optional<std::uint64_t> active_audio_level_stream_id();
  void store_widget_audio_level(WidgetAudioLevelSample sample);
  std::optional<WidgetAudioLevelSample> latest_widget_audio_level();
  void set_widget_audio_stream_binding(std::optional<WidgetAudioStreamBinding> binding);
  std::optional<WidgetAudioStreamBinding> widget_audio_stream_binding();
  void clear_widget_audio_stream();
  // Under its own lock: a snapshot older than the last one applied is stale;
  // an equal or newer one is recorded and may be applied.
  bool claim_widget_revision(std::uint64_t revision);

  // ---- claims of the text output
  bool try_claim_idle_dictation();
  bool claim_text_output_for_job();
  void mark_ai_processing_started();
  void mark_text_delivery_started();
  void release_text_output_slot();
  void record_recording_job_finished(std::uint64_t job_id);

  // ---- stops of recordings
  RecordingStopJob install_recording_tracker(std::unique_ptr<ActiveRecording> recording, std::uint64_t recording_id);
  void release_recording_tracker(const std::shared_ptr<RecordingStopTracker>& tracker);
  std::shared_ptr<RecordingStopTracker> take_recording_stop_tracker();
  std::optional<RecordingStopJob> decide_recording_stop_request(const RecordingRequest& request);
  void drop_active_recording(RecordingStopJob job);

  // ---- hotkey runtime error, start failures
  void set_hotkey_runtime_error(std::optional<std::string> text);
  std::optional<std::string> read_hotkey_runtime_error();
  void set_last_start_failure(std::optional<MicrophoneStartFailure> failure);
  std::optional<MicrophoneStartFailure> last_start_failure();
  // The start in progress (none when no start runs).
  std::optional<StartAttempt> start_attempt();
  void set_start_attempt(std::optional<StartAttempt> attempt);

  // ---- the recording runtime's decisions on the dictation record: one hold
  // of the main lock each, revision bumped for every change the user
  // interface shows; the callers log and notify after them.
  // A start request (8.101 step 3); `blocked_by_update` is asked under the lock.
  RecordingStartDecision decide_recording_start(const std::function<bool()>& blocked_by_update);
  RecordingToggleDecision decide_recording_toggle();
  // The end of a start: a recording (or null when the start failed) and the
  // id the start was accepted with. A recording that must stop at once comes
  // back with its stop job.
  std::optional<RecordingStartStop> finish_recording_start(std::unique_ptr<ActiveRecording> recording,
                                                           std::uint64_t recording_id);
  // Stopping becomes Idle (a stop that failed or served an update).
  void settle_recording_stop();
  // A stop worker's finished recording: Stopping with neither shutdown nor
  // update gate takes the next job number and counts the job as pending;
  // otherwise the recording is discarded (Stopping becomes Idle).
  std::optional<RecognitionJobPlace> claim_recognition_job_place();
  // The enqueue failed: the pending count goes back and Stopping becomes Idle.
  void return_recognition_job_place();
  // Hands the job to the processing worker under the worker slot's lock;
  // "processing worker is unavailable" without one.
  Result<void, std::string> enqueue_recognition_job(std::uint64_t job_id, RecognitionJob job);
  RecordingUpdateGateDecision set_recording_update_gate(bool blocked);
  // The quick-add claim: set when idle as try_claim_idle_dictation finds it
  // (revision bumped, no synchronisation); its end wakes the state's waiters.
  bool try_begin_text_selection();
  void end_text_selection();
  bool shutting_down();

  // ---- prepared microphone and update quiescence
  void invalidate_prepared_microphone_logged(std::string_view reason);
  Result<void, std::string> quiesce_desktop_work_for_update(std::chrono::milliseconds timeout);

  // ---- worker slots
  void install_processing_worker(std::unique_ptr<ProcessingWorker> worker);
  std::unique_ptr<ProcessingWorker> take_processing_worker();
  void install_file_processing_worker(std::shared_ptr<FileProcessingWorker> worker);
  std::shared_ptr<FileProcessingWorker> take_file_processing_worker();
  Result<void, std::string> notify_file_processing_worker();
  Result<void, std::string> stop_file_processing_for_update(std::chrono::milliseconds timeout);
  Result<void, std::string> resume_file_processing_after_update();
  // With a worker: through it; without one: `direct` (the store's own change).
  Result<FilesSnapshot, std::string> clear_file_tasks_through_worker(
      const std::function<Result<FilesSnapshot, std::string>()>& direct);
  Result<std::optional<FilesSnapshot>, std::string> cancel_file_task_through_worker(
      std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, std::string>()>& direct);

  // ---- AppError builders that need the application log
  AppError unexpected_app_error_from_message(std::string_view operation, std::string_view detail,
                                             std::string_view code, std::string_view message,
                                             std::source_location where = std::source_location::current());
  AppError unexpected_app_error_reported_owned(std::string_view operation, const AnyError& error,
                                               std::string_view error_text, std::string_view code,
                                               std::string_view message,
                                               std::source_location where = std::source_location::current());
  AppError expected_app_error_with_log(std::string_view operation, std::string_view detail, std::string_view code,
                                       std::string_view message,
                                       std::source_location where = std::source_location::current());
  AppError expected_app_error_logged_owned(std::string_view operation, const AnyError& error,
                                           std::string_view error_text, std::string_view code,
                                           std::string_view message,
                                           std::source_location where = std::source_location::current());

 private:
  AppStateDeps deps_;
  bool widget_audio_debug_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  DictationRecord record_;

  std::mutex tracker_mutex_;
  std::shared_ptr<RecordingStopTracker> recording_stop_tracker_;
  std::mutex hotkey_error_mutex_;
  std::optional<std::string> hotkey_runtime_error_;
  std::mutex widget_revision_mutex_;
  std::uint64_t last_widget_revision_ = 0;
  std::mutex level_mutex_;
  std::optional<WidgetAudioLevelSample> latest_widget_audio_level_;
  std::mutex binding_mutex_;
  std::optional<WidgetAudioStreamBinding> widget_audio_stream_binding_;
  std::mutex processing_mutex_;
  std::unique_ptr<ProcessingWorker> processing_worker_;
  std::mutex file_worker_mutex_;
  std::shared_ptr<FileProcessingWorker> file_processing_worker_;
  std::mutex start_mutex_;
  std::optional<StartAttempt> start_attempt_;
  std::mutex start_failure_mutex_;
  std::optional<MicrophoneStartFailure> last_start_failure_;
};

// ---- the recording runtime's two log writers ----------------------------------

// "recording request" with the fields source, request_id, recording_id, outcome.
void log_recording_request(const AppLogHandle& log, const RecordingRequest& request, std::string_view event,
                           std::optional<std::uint64_t> recording_id, std::string_view outcome);
// "recording transition" with the fields recording_id, outcome, elapsed_ms.
void log_recording_transition(const AppLogHandle& log, std::uint64_t recording_id, MonotonicTime since,
                              std::string_view event, std::string_view outcome);

}  // namespace voxmerin::app_core
