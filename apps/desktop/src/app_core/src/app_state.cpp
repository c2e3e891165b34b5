#include "voxmerin/app_core/app_state.hpp"

#include <cstdlib>
#include <limits>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/diagnostics/panic.hpp"

namespace voxmerin::app_core {

NotificationItem error_notification_item(const AppError& error) {
  NotificationItem item;
  item.message = error.message;
  item.error = error;
  item.display_seconds = 7;
  item.persistent = false;
  item.severity =
      error.kind == AppErrorKind::Unexpected ? NotificationSeverity::Error : NotificationSeverity::Warning;
  return item;
}

// ---- RecordingStopTracker ----------------------------------------------------------

std::optional<NamedThread> RecordingStopTracker::register_worker(NamedThread worker) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::not_registered) return std::optional<NamedThread>(std::move(worker));
    worker_ = std::move(worker);
    state_ = State::registered;
  }
  changed_.notify_all();
  return std::nullopt;
}

void RecordingStopTracker::release_finished_worker() {
  std::optional<NamedThread> own;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::registered) {
      own = std::move(worker_);
      worker_.reset();
      state_ = State::finished;
    } else if (state_ == State::not_registered) {
      state_ = State::finished;
    }
  }
  changed_.notify_all();
  // The calling thread is this handle's own: it is let go, not joined.
  if (own) (void)own->join_or_detach(std::chrono::steady_clock::now(), [](std::string_view) {});
}

void RecordingStopTracker::finish() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::not_registered) state_ = State::finished;
  }
  changed_.notify_all();
}

std::pair<RecordingStopTracker::State, std::optional<NamedThread>> RecordingStopTracker::wait_and_take(
    MonotonicTime deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return state_ != State::not_registered; });
  const State was = state_;
  std::optional<NamedThread> worker = std::move(worker_);
  worker_.reset();
  state_ = State::taken;
  return {was, std::move(worker)};
}

RecordingStopTracker::State RecordingStopTracker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// ---- log writers of the recording runtime ---------------------------------------------

namespace {

json::Value optional_number(std::optional<std::uint64_t> n) { return n ? json::Value(*n) : json::Value(nullptr); }

void write_info(const AppLogHandle& log, std::string_view event, std::string_view message,
                std::optional<LogFields> fields = std::nullopt) {
  auto ts = app_log_time_ms_now(log);
  if (!ts) return;
  (void)write_app_log_record(log, *ts, AppLogLevel::info, event, message, fields);
}

}  // namespace

void log_recording_request(const AppLogHandle& log, const RecordingRequest& request, std::string_view event,
                           std::optional<std::uint64_t> recording_id, std::string_view outcome) {
  write_info(log, event, "recording request",
             log_fields_from_4_pairs({"source", request.source}, {"request_id", optional_number(request.request_id)},
                                     {"recording_id", optional_number(recording_id)},
                                     {"outcome", std::string(outcome)}));
}

void log_recording_transition(const AppLogHandle& log, std::uint64_t recording_id, MonotonicTime since,
                              std::string_view event, std::string_view outcome) {
  write_info(log, event, "recording transition",
             log_fields_from_3_pairs({"recording_id", recording_id}, {"outcome", std::string(outcome)},
                                     {"elapsed_ms", whole_millis(std::chrono::steady_clock::now() - since)}));
}

// ---- AppState ---------------------------------------------------------------------------

bool read_widget_audio_debug_flag(const AppLogHandle& log,
                                  const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::optional<std::string> value;
  if (getenv) {
    value = getenv("VOXMERIN_WIDGET_AUDIO_DEBUG");
  } else if (const char* v = std::getenv("VOXMERIN_WIDGET_AUDIO_DEBUG")) {
    value = v;
  }
  if (!value) return false;
  std::string_view invalid = "value_is_not_unicode; default=false";
  if (is_valid_utf8(*value)) {
    const std::string word = ascii_lower(trim_unicode_white_space(*value));
    if (word == "true" || word == "1") return true;
    if (word == "false") return false;
    invalid = "accepted_values=false,true,1; default=false";
  }
  if (auto ts = app_log_time_ms_now(log)) {
    (void)write_app_log_record(log, *ts, AppLogLevel::warning, "widget_audio_debug_flag_invalid", invalid);
  }
  return false;
}

AppState::AppState(AppStateDeps deps) : deps_(std::move(deps)) {
  widget_audio_debug_ = read_widget_audio_debug_flag(deps_.log, deps_.getenv);
}

AppState::RecordView AppState::view() {
  std::lock_guard lock(mutex_);
  RecordView v;
  v.phase_index = static_cast<int>(record_.phase.index());
  if (auto* s = std::get_if<PhaseStarting>(&record_.phase)) {
    v.recording_id = s->recording_id;
    v.stop_requested = s->stop_requested;
  } else if (auto* r = std::get_if<PhaseRecording>(&record_.phase)) {
    v.recording_id = r->recording_id;
  }
  v.pending_jobs = record_.pending_jobs;
  v.next_job_id = record_.next_job_id;
  v.next_recording_id = record_.next_recording_id;
  v.revision = record_.revision;
  v.text_output_claimed = record_.text_output_claimed;
  v.text_selection_active = record_.text_selection_active;
  v.ai_processing = record_.ai_processing;
  v.text_delivery_started = record_.text_delivery_started;
  v.shutting_down = record_.shutting_down;
  v.update_gate_closed = record_.update_gate_closed;
  return v;
}

void AppState::notify_recording_state_changed() {
  changed_.notify_all();
  request_app_ui_sync();
}

void AppState::request_app_ui_sync() {
  if (deps_.request_ui_sync) deps_.request_ui_sync();
}

void AppState::emit_desktop_home_changed() {
  if (!deps_.emit_home_changed) return;
  auto emitted = deps_.emit_home_changed();
  if (!emitted) {
    (void)report_operation_message(deps_.log, "desktop_home_changed_emit_failed", emitted.error());
  }
}

void AppState::show_desktop_notification(const NotificationItem& item) {
  if (!deps_.windows) return;
  if (deps_.notification_sounds_enabled && deps_.notification_sounds_enabled()) deps_.windows->play_information_sound();
  (void)deps_.windows->show_notification(item);
}

void AppState::show_error_notification(const AppError& error) {
  show_desktop_notification(error_notification_item(error));
}

// ---- widget snapshot ---------------------------------------------------------------------

WidgetSnapshot AppState::snapshot_of(const DictationRecord& record, std::optional<std::uint64_t>* recording_id) {
  WidgetSnapshot s;
  s.revision = record.revision;
  std::optional<std::uint64_t> id;
  if (std::holds_alternative<PhaseIdle>(record.phase)) {
    if (record.text_delivery_started) {
      s.status = WidgetStatus::Hidden;
    } else if (record.ai_processing) {
      s.status = WidgetStatus::AiProcessing;
    } else if (record.pending_jobs > 0) {
      s.status = WidgetStatus::Recognizing;
    } else {
      s.status = WidgetStatus::Hidden;
    }
  } else if (auto* starting = std::get_if<PhaseStarting>(&record.phase)) {
    s.status = WidgetStatus::Preparing;
    id = starting->recording_id;
  } else if (auto* recording = std::get_if<PhaseRecording>(&record.phase)) {
    s.status = WidgetStatus::Listening;
    s.audioLevelStreamId = recording->recording_id;
    id = recording->recording_id;
  } else {
    s.status = WidgetStatus::Recognizing;
  }
  if (recording_id) *recording_id = id;
  return s;
}

WidgetSnapshot AppState::read_widget_snapshot() {
  std::lock_guard lock(mutex_);
  WidgetSnapshot snapshot = snapshot_of(record_);
  attach_latest_audio_level(snapshot);
  return snapshot;
}

void AppState::attach_latest_audio_level(WidgetSnapshot& snapshot) {
  snapshot.latestAudioLevel.reset();
  if (snapshot.audioLevelStreamId) {
    std::lock_guard lock(level_mutex_);
    if (latest_widget_audio_level_ && latest_widget_audio_level_->streamId == *snapshot.audioLevelStreamId) {
      snapshot.latestAudioLevel = latest_widget_audio_level_;
    }
    return;
  }
  {
    std::lock_guard lock(level_mutex_);
    latest_widget_audio_level_.reset();
  }
  clear_widget_audio_stream();
}

std::optional<std::uint64_t> AppState::active_audio_level_stream_id() {
  std::lock_guard lock(mutex_);
  if (auto* s = std::get_if<PhaseStarting>(&record_.phase)) return s->recording_id;
  if (auto* r = std::get_if<PhaseRecording>(&record_.phase)) return r->recording_id;
  return std::nullopt;
}

void AppState::store_widget_audio_level(WidgetAudioLevelSample sample) {
  std::lock_guard lock(level_mutex_);
  latest_widget_audio_level_ = sample;
}

std::optional<WidgetAudioLevelSample> AppState::latest_widget_audio_level() {
  std::lock_guard lock(level_mutex_);
  return latest_widget_audio_level_;
}

void AppState::set_widget_audio_stream_binding(std::optional<WidgetAudioStreamBinding> binding) {
  std::lock_guard lock(binding_mutex_);
  widget_audio_stream_binding_ = std::move(binding);
}

std::optional<WidgetAudioStreamBinding> AppState::widget_audio_stream_binding() {
  std::lock_guard lock(binding_mutex_);
  return widget_audio_stream_binding_;
}

void AppState::clear_widget_audio_stream() {
  std::lock_guard lock(binding_mutex_);
  widget_audio_stream_binding_.reset();
}

bool AppState::claim_widget_revision(std::uint64_t revision) {
  std::lock_guard lock(widget_revision_mutex_);
  if (revision < last_widget_revision_) return false;
  last_widget_revision_ = revision;
  return true;
}

// ---- claims --------------------------------------------------------------------------------

bool AppState::try_claim_idle_dictation() {
  {
    std::lock_guard lock(mutex_);
    DictationRecord& r = record_;
    if (!r.open_for_new_work()) return false;
    r.text_output_claimed = true;
    bump_revision(r);
  }
  notify_recording_state_changed();
  return true;
}

bool AppState::claim_text_output_for_job() {
  {
    std::unique_lock lock(mutex_);
    DictationRecord& r = record_;
    if (r.shutting_down) return false;
    changed_.wait(lock, [&] {
      return r.shutting_down ||
             (!r.text_output_claimed && !r.text_selection_active && r.pending_jobs != 0 && r.idle());
    });
    if (r.shutting_down) return false;
    r.text_output_claimed = true;
    bump_revision(r);
  }
  request_app_ui_sync();
  return true;
}

void AppState::mark_ai_processing_started() {
  {
    std::lock_guard lock(mutex_);
    if (!record_.text_output_claimed || record_.ai_processing) return;
    record_.ai_processing = true;
    bump_revision(record_);
  }
  request_app_ui_sync();
}

void AppState::mark_text_delivery_started() {
  {
    std::lock_guard lock(mutex_);
    if (!record_.text_output_claimed || record_.text_delivery_started) return;
    record_.text_delivery_started = true;
    bump_revision(record_);
  }
  request_app_ui_sync();
}

void AppState::release_text_output_slot() {
  {
    std::lock_guard lock(mutex_);
    if (record_.text_output_claimed) {
      record_.text_output_claimed = false;
      record_.ai_processing = false;
      bump_revision(record_);
    }
  }
  changed_.notify_all();
  request_app_ui_sync();
}

void AppState::record_recording_job_finished(std::uint64_t job_id) {
  std::uint64_t depth = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = record_.pending_jobs;
    record_.pending_jobs = before > 0 ? before - 1 : 0;
    if (before <= 1) record_.text_delivery_started = false;
    bump_revision(record_);
    depth = record_.pending_jobs;
  }
  (void)log_info_event(deps_.log, "recording_job_finished",
                       "job_id=" + std::to_string(job_id) + "; queue_depth=" + std::to_string(depth));
  notify_recording_state_changed();
}

// ---- stops ------------------------------------------------------------------------------------

RecordingStopJob AppState::install_recording_tracker(std::unique_ptr<ActiveRecording> recording,
                                                     std::uint64_t recording_id) {
  auto tracker = std::make_shared<RecordingStopTracker>();
  std::shared_ptr<RecordingStopTracker> replaced;
  {
    std::lock_guard lock(tracker_mutex_);
    replaced = std::exchange(recording_stop_tracker_, tracker);
  }
  return RecordingStopJob{std::move(recording), recording_id, std::move(tracker)};
}

void AppState::release_recording_tracker(const std::shared_ptr<RecordingStopTracker>& tracker) {
  std::lock_guard lock(tracker_mutex_);
  if (recording_stop_tracker_ == tracker) recording_stop_tracker_.reset();
}

std::shared_ptr<RecordingStopTracker> AppState::take_recording_stop_tracker() {
  std::lock_guard lock(tracker_mutex_);
  return std::exchange(recording_stop_tracker_, nullptr);
}

std::optional<RecordingStopJob> AppState::decide_recording_stop_request(const RecordingRequest& request) {
  log_recording_request(deps_.log, request, "recording_stop_requested", std::nullopt, "requested");
  std::optional<RecordingStopJob> job;
  std::string_view decision = "ignored";
  std::optional<std::uint64_t> recording_id;
  {
    std::lock_guard lock(mutex_);
    if (auto* starting = std::get_if<PhaseStarting>(&record_.phase)) {
      decision = starting->stop_requested ? "ignored" : "deferred";
      starting->stop_requested = true;
      recording_id = starting->recording_id;
      bump_revision(record_);
    } else if (auto* recording = std::get_if<PhaseRecording>(&record_.phase)) {
      std::unique_ptr<ActiveRecording> active = std::move(recording->recording);
      const std::uint64_t id = recording->recording_id;
      record_.phase = PhaseStopping{};
      bump_revision(record_);
      job = install_recording_tracker(std::move(active), id);
      decision = "accepted";
      recording_id = id;
    }
  }
  log_recording_request(deps_.log, request, "recording_stop_decided", recording_id, decision);
  return job;
}

void AppState::drop_active_recording(RecordingStopJob job) {
  if (!job.recording) panic("stopping recording should own the active recording");
  if (!job.tracker) panic("stopping recording should own its tracker");
  const MonotonicTime since = std::chrono::steady_clock::now();
  log_recording_transition(deps_.log, job.recording_id, since, "recording_drop_started", "started");
  job.recording.reset();
  log_recording_transition(deps_.log, job.recording_id, since, "recording_drop_completed", "discarded");
  log_recording_transition(deps_.log, job.recording_id, since, "recording_stop_finished", "discarded");
  job.tracker->finish();
  {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<PhaseStopping>(record_.phase)) {
      record_.phase = PhaseIdle{};
      bump_revision(record_);
    }
  }
  release_recording_tracker(job.tracker);
}

// ---- small members ----------------------------------------------------------------------------

void AppState::set_hotkey_runtime_error(std::optional<std::string> text) {
  std::lock_guard lock(hotkey_error_mutex_);
  hotkey_runtime_error_ = std::move(text);
}

std::optional<std::string> AppState::read_hotkey_runtime_error() {
  std::lock_guard lock(hotkey_error_mutex_);
  return hotkey_runtime_error_;
}

void AppState::set_last_start_failure(std::optional<MicrophoneStartFailure> failure) {
  std::lock_guard lock(start_failure_mutex_);
  last_start_failure_ = failure;
}

std::optional<MicrophoneStartFailure> AppState::last_start_failure() {
  std::lock_guard lock(start_failure_mutex_);
  return last_start_failure_;
}

std::optional<StartAttempt> AppState::start_attempt() {
  std::lock_guard lock(start_mutex_);
  return start_attempt_;
}

void AppState::set_start_attempt(std::optional<StartAttempt> attempt) {
  std::lock_guard lock(start_mutex_);
  start_attempt_ = attempt;
}

void AppState::invalidate_prepared_microphone_logged(std::string_view reason) {
  if (deps_.prepared_microphone) deps_.prepared_microphone->invalidate(reason);
  (void)log_info_event(deps_.log, "prepared_microphone_invalidated", "reason=" + std::string(reason));
}

Result<void, std::string> AppState::quiesce_desktop_work_for_update(std::chrono::milliseconds timeout) {
  const MonotonicTime deadline = std::chrono::steady_clock::now() + timeout;
  invalidate_prepared_microphone_logged("update_gate");
  {
    std::unique_lock lock(mutex_);
    auto busy = [&] {
      const DictationRecord& r = record_;
      return !r.idle() || r.pending_jobs != 0 || r.text_output_claimed || r.text_selection_active;
    };
    if (!changed_.wait_until(lock, deadline, [&] { return !busy(); })) {
      return Err(std::string("timed out while waiting for desktop work to stop"));
    }
  }
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (left().count() <= 0) return Err(std::string("timed out before the microphone could stop"));
  if (deps_.prepared_microphone && !deps_.prepared_microphone->wait_settled(left())) {
    return Err(std::string("timed out while waiting for the microphone to stop"));
  }
  if (left().count() <= 0) return Err(std::string("timed out before the model runner could stop"));
  if (!deps_.model_runner) return Ok{};
  return deps_.model_runner->stop_for_update(left());
}

// ---- worker slots ------------------------------------------------------------------------------

namespace {
constexpr std::string_view kFileWorkerUnavailable = "file processing worker is unavailable";
}

void AppState::install_processing_worker(std::unique_ptr<ProcessingWorker> worker) {
  std::unique_ptr<ProcessingWorker> previous;
  std::lock_guard lock(processing_mutex_);
  previous = std::exchange(processing_worker_, std::move(worker));
}

std::unique_ptr<ProcessingWorker> AppState::take_processing_worker() {
  std::lock_guard lock(processing_mutex_);
  return std::move(processing_worker_);
}

void AppState::install_file_processing_worker(std::shared_ptr<FileProcessingWorker> worker) {
  std::lock_guard lock(file_worker_mutex_);
  file_processing_worker_ = std::move(worker);
}

std::shared_ptr<FileProcessingWorker> AppState::take_file_processing_worker() {
  std::lock_guard lock(file_worker_mutex_);
  return std::exchange(file_processing_worker_, nullptr);
}

Result<void, std::string> AppState::notify_file_processing_worker() {
  std::lock_guard lock(file_worker_mutex_);
  if (!file_processing_worker_) return Err(std::string(kFileWorkerUnavailable));
  return file_processing_worker_->wake();
}

Result<void, std::string> AppState::stop_file_processing_for_update(std::chrono::milliseconds timeout) {
  std::shared_ptr<FileProcessingWorker> worker;
  {
    std::lock_guard lock(file_worker_mutex_);
    worker = file_processing_worker_;
  }
  if (!worker) return Err(std::string(kFileWorkerUnavailable));
  return worker->stop_for_update(timeout);
}

Result<void, std::string> AppState::resume_file_processing_after_update() {
  std::shared_ptr<FileProcessingWorker> worker;
  {
    std::lock_guard lock(file_worker_mutex_);
    worker = file_processing_worker_;
  }
  if (!worker) return Err(std::string(kFileWorkerUnavailable));
  return worker->recover_interrupted_tasks();
}

Result<FilesSnapshot, std::string> AppState::clear_file_tasks_through_worker(
    const std::function<Result<FilesSnapshot, std::string>()>& direct) {
  std::shared_ptr<FileProcessingWorker> worker;
  {
    std::lock_guard lock(file_worker_mutex_);
    worker = file_processing_worker_;
  }
  if (worker) return worker->clear_queue();
  return direct();
}

Result<std::optional<FilesSnapshot>, std::string> AppState::cancel_file_task_through_worker(
    std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, std::string>()>& direct) {
  std::shared_ptr<FileProcessingWorker> worker;
  {
    std::lock_guard lock(file_worker_mutex_);
    worker = file_processing_worker_;
  }
  if (worker) return worker->cancel_task(task_id);
  return direct();
}

// ---- AppError builders ---------------------------------------------------------------------------

AppError AppState::unexpected_app_error_from_message(std::string_view operation, std::string_view detail,
                                                     std::string_view code, std::string_view message,
                                                     std::source_location where) {
  auto event_id = report_operation_message(deps_.log, operation, detail, where);
  return app_error_with_diagnostic(unexpected_app_error(code, message, std::move(event_id)),
                                   diagnostic_from_message(operation, detail, where));
}

AppError AppState::unexpected_app_error_reported_owned(std::string_view operation, const AnyError& error,
                                                       std::string_view error_text, std::string_view code,
                                                       std::string_view message, std::source_location where) {
  auto event_id = report_operation_error(deps_.log, operation, error, error_text, where);
  return app_error_with_diagnostic(unexpected_app_error(code, message, std::move(event_id)),
                                   diagnostic_from_error(operation, error, where));
}

namespace {
void log_error_line(const AppLogHandle& log, std::string_view event, std::string_view message) {
  auto ts = app_log_time_ms_now(log);
  if (ts) (void)write_app_log_record(log, *ts, AppLogLevel::error, event, message);
}
}  // namespace

AppError AppState::expected_app_error_with_log(std::string_view operation, std::string_view detail,
                                               std::string_view code, std::string_view message,
                                               std::source_location where) {
  log_error_line(deps_.log, operation, detail);
  return app_error_with_diagnostic(expected_app_error(code, message), diagnostic_from_message(operation, detail, where));
}

AppError AppState::expected_app_error_logged_owned(std::string_view operation, const AnyError& error,
                                                   std::string_view error_text, std::string_view code,
                                                   std::string_view message, std::source_location where) {
  log_error_line(deps_.log, operation, error_text);
  return app_error_with_diagnostic(expected_app_error(code, message), diagnostic_from_error(operation, error, where));
}

}  // namespace voxmerin::app_core
