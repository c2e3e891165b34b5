/*
 * Carries out the operations behind the shared application state, each small state object guarding
 * its own data with its own mutex. Callers reach a worker through its slot, where an empty slot
 * yields an error or, for file queue changes, a fallback to the caller's own function. A widget
 * snapshot is built from the dictation record first and then completed with the stored level.
 * Stopping for an update runs in a fixed order, dictation, microphone, model runner, with one
 * deadline shared by them.
 */
#include "app_state.hpp"

#include <cstdlib>

#include "ui_sync.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/recording/prepared_microphone.hpp"

namespace voxmerin::app_core {

// ---- the user-interface synchronisation's part ------------------------------------------

bool UiSyncState::claim_widget_revision(std::uint64_t revision) {
  // Compare and store happen under one lock, so two threads cannot both pass on an outdated value.
  // With 5 stored, 4 is refused, while 5 is accepted again and 6 becomes the new mark.
  std::lock_guard lock(mutex_);
  if (revision < last_widget_revision_) return false;
  last_widget_revision_ = revision;
  return true;
}

// ---- the worker slots ------------------------------------------------------------------------

namespace {
Result<void, core::FileWorkerError> no_file_worker() {
  return Err(core::FileWorkerError::of(core::FileWorkerErrorKind::unavailable));
}
template <class T>
Result<T, core::FileWorkerError> store_change(Result<T, IoError> changed) {
  if (!changed) return Err(core::FileWorkerError::store(std::move(changed).error()));
  return std::move(*changed);
}
}  // namespace

void WorkerSlots::install_processing_worker(std::unique_ptr<core::ProcessingWorker> worker) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the replaced
  // worker is destroyed after the mutex is released. Its destructor may join a thread, which
  // should not hold up other users of the slot.
  std::unique_ptr<core::ProcessingWorker> previous;
  std::lock_guard lock(processing_mutex_);
  previous = std::exchange(processing_worker_, std::move(worker));
}

std::unique_ptr<core::ProcessingWorker> WorkerSlots::take_processing_worker() {
  std::lock_guard lock(processing_mutex_);
  // Moving out of the unique_ptr leaves the slot null, so a later enqueue reports unavailable and
  // a second take returns null.
  return std::move(processing_worker_);
}

void WorkerSlots::install_file_processing_worker(std::shared_ptr<core::FileProcessingWorker> worker) {
  std::lock_guard lock(file_worker_mutex_);
  file_processing_worker_ = std::move(worker);
}

std::shared_ptr<core::FileProcessingWorker> WorkerSlots::take_file_processing_worker() {
  std::lock_guard lock(file_worker_mutex_);
  return std::exchange(file_processing_worker_, nullptr);
}

Result<void, core::FileWorkerError> WorkerSlots::notify_file_processing_worker() {
  std::lock_guard lock(file_worker_mutex_);
  if (!file_processing_worker_) return no_file_worker();
  return file_processing_worker_->wake();
}

Result<void, core::FileWorkerError> WorkerSlots::stop_file_processing_for_update(std::chrono::milliseconds timeout) {
  // Works on a shared copy taken under the lock, because the stop may last up to the timeout. The
  // slot stays usable meanwhile, and the copy keeps the worker alive even if another thread takes
  // it out.
  std::shared_ptr<core::FileProcessingWorker> worker = file_worker();
  if (!worker) return no_file_worker();
  return worker->stop_for_update(timeout);
}

Result<void, core::FileWorkerError> WorkerSlots::resume_file_processing_after_update() {
  std::shared_ptr<core::FileProcessingWorker> worker = file_worker();
  if (!worker) return no_file_worker();
  return worker->recover_interrupted_tasks();
}

Result<FilesSnapshot, core::FileWorkerError> WorkerSlots::clear_file_tasks_through_worker(
    const std::function<Result<FilesSnapshot, IoError>()>& direct) {
  std::shared_ptr<core::FileProcessingWorker> worker = file_worker();
  // The direct function is not called when a worker exists, so the queue is changed by one side
  // only.
  if (worker) return worker->clear_queue();
  return store_change(direct());
}

Result<std::optional<FilesSnapshot>, core::FileWorkerError> WorkerSlots::cancel_file_task_through_worker(
    std::string_view task_id, const std::function<Result<std::optional<FilesSnapshot>, IoError>()>& direct) {
  std::shared_ptr<core::FileProcessingWorker> worker = file_worker();
  if (worker) return worker->cancel_task(task_id);
  return store_change(direct());
}

Result<void, core::ProcessingWorkerError> WorkerSlots::enqueue_recognition_job(std::uint64_t job_id,
                                                                               core::RecognitionJob job) {
  std::lock_guard lock(processing_mutex_);
  if (!processing_worker_) return Err(core::ProcessingWorkerError{core::ProcessingWorkerErrorKind::unavailable});
  // The slot's lock is held across the call, so the worker cannot be taken out or replaced while
  // it accepts the job.
  return processing_worker_->enqueue_recognition_job(job_id, std::move(job));
}

std::shared_ptr<core::FileProcessingWorker> WorkerSlots::file_worker() {
  std::lock_guard lock(file_worker_mutex_);
  return file_processing_worker_;
}

// ---- the widget's live level ----------------------------------------------------------------

void WidgetLevelState::store(WidgetAudioLevelSample sample) {
  std::lock_guard lock(level_mutex_);
  latest_ = sample;
}

void WidgetLevelState::attach_latest(WidgetSnapshot& snapshot) {
  snapshot.latestAudioLevel.reset();
  std::lock_guard lock(level_mutex_);
  // A sample of another stream is not attached but stays stored; only a snapshot without a stream
  // erases it. For example, a sample of stream 7 is left out of a snapshot for stream 8.
  if (!snapshot.audioLevelStreamId) {
    latest_.reset();
    return;
  }
  if (latest_ && latest_->streamId == *snapshot.audioLevelStreamId) snapshot.latestAudioLevel = latest_;
}

// ---- AppState ---------------------------------------------------------------------------------

bool read_widget_audio_debug_flag(core::CoreServices& core,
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
    // " TRUE " becomes "true" and turns the flag on. A variable that is set but empty, or "0",
    // matches no accepted word and ends in the warning with false.
    const std::string word = ascii_lower(trim_unicode_white_space(*value));
    if (word == "true" || word == "1") return true;
    if (word == "false") return false;
    invalid = "accepted_values=false,true,1; default=false";
  }
  core.log(AppLogLevel::warning, "widget_audio_debug_flag_invalid", invalid);
  return false;
}

// The dictation record is built from the member deps_, not from the parameter, which has already
// been moved from. This relies on deps_ being declared before dictation_ in the class.
AppState::AppState(AppStateDeps deps)
    : deps_(std::move(deps)),
      dictation_(
          std::make_shared<recording::DictationRecordState>(deps_.core, deps_.request_ui_sync, deps_.program_stop)) {
  widget_audio_debug_ = read_widget_audio_debug_flag(*deps_.core, deps_.getenv);
}

void AppState::set_hotkey_runtime_error(std::optional<std::string> text) {
  std::lock_guard lock(hotkey_error_mutex_);
  hotkey_runtime_error_ = std::move(text);
}

std::optional<std::string> AppState::read_hotkey_runtime_error() {
  std::lock_guard lock(hotkey_error_mutex_);
  return hotkey_runtime_error_;
}

WidgetSnapshot AppState::read_widget_snapshot() {
  return dictation_->inspect([this](const recording::DictationRecord& record) {
    WidgetSnapshot snapshot = widget_snapshot_of(record);
    // Runs inside inspect, so the level lock is taken while the record's lock is held; the
    // opposite order elsewhere could deadlock.
    widget_level_.attach_latest(snapshot);
    return snapshot;
  });
}

void AppState::invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation reason) {
  recording::invalidate_prepared_microphone_logged(deps_.prepared_microphone.get(), *deps_.core, reason);
}

Result<void, std::string> AppState::quiesce_desktop_work_for_update(std::chrono::milliseconds timeout) {
  // One deadline covers all the steps. With a timeout of 5000 ms and 3200 ms spent on the
  // dictation, the microphone gets at most 1800 ms and the model runner what is then left.
  const MonotonicTime deadline = std::chrono::steady_clock::now() + timeout;
  invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation::update_gate);
  if (!dictation_->wait_until_quiet(deadline)) {
    return Err(std::string("timed out while waiting for desktop work to stop"));
  }
  auto left = [&] {
    // The cast truncates, so less than one whole millisecond counts as zero and ends the attempt
    // with a timeout.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (left().count() <= 0) return Err(std::string("timed out before the microphone could stop"));
  if (deps_.prepared_microphone && !deps_.prepared_microphone->wait_settled(left())) {
    return Err(std::string("timed out while waiting for the microphone to stop"));
  }
  if (left().count() <= 0) return Err(std::string("timed out before the model runner could stop"));
  if (!deps_.model_runner) return Ok{};
  if (auto stopped = deps_.model_runner->stop_for_update(left()); !stopped) return Err(stopped.error().display());
  return Ok{};
}

}  // namespace voxmerin::app_core
