#include "voxmerin/app_core/desktop_shutdown.hpp"

namespace voxmerin::app_core {

void shutdown_desktop_components(AppState& state, const ShutdownParticipants& participants, bool notify,
                                 const ShutdownBudget& budget) {
  ShutdownIssueLog issues(budget);
  state.shutdown_requested.store(true);
  if (participants.recording) participants.recording->mark_repeat_shutting_down();
  state.invalidate_prepared_microphone_logged("shutdown");

  RecordingPhase taken = PhaseIdle{};
  std::shared_ptr<RecordingStopTracker> tracker;
  {
    auto lock = state.lock();
    DictationRecord& r = state.record();
    r.shutting_down = true;
    r.pending_jobs = 0;
    taken = std::exchange(r.phase, PhaseIdle{});
    bump_revision(r);
    tracker = state.take_recording_stop_tracker();
  }

  std::unique_ptr<CaptureStreamHandle> capture;
  if (auto* recording = std::get_if<PhaseRecording>(&taken)) {
    if (recording->recording) {
      capture = recording->recording->stop_capture_and_release();
      recording->recording.reset();
    }
  }
  if (std::holds_alternative<PhaseStopping>(taken) && !tracker) {
    issues.record("recording_stop", ShutdownComponentOutcome::error,
                  "session entered shutdown while a recording stop had no tracker");
  }

  {
    auto lock = state.lock();
    while (state.record().text_selection_active) {
      if (std::chrono::steady_clock::now() >= budget.hard_deadline) {
        issues.record("text_selection", ShutdownComponentOutcome::timeout,
                      "clipboard selection exceeded shutdown deadline");
        break;
      }
      state.state_condition().wait_until(lock, budget.hard_deadline);
    }
  }

  // A waiter of the state condition (a worker claiming the text output) must
  // see the shutdown whatever the caller asked for; `notify` only adds the
  // user-interface synchronisation.
  if (notify) {
    state.notify_recording_state_changed();
  } else {
    state.state_condition().notify_all();
  }

  std::unique_ptr<ProcessingWorker> processing = state.take_processing_worker();
  std::shared_ptr<FileProcessingWorker> files = state.take_file_processing_worker();
  if (processing) processing->request_stop();
  if (files) files->set_shutdown_deadline(budget);
  const std::shared_ptr<ModelRunnerWorker>& runner = state.model_runner();
  if (runner) runner->request_shutdown(budget, issues);

  if (participants.take_active_hotkey_listener) {
    if (auto error = participants.take_active_hotkey_listener()) {
      issues.record("hotkey_listener", ShutdownComponentOutcome::error, *error);
    }
    if (std::chrono::steady_clock::now() >= budget.hard_deadline) {
      issues.record("hotkey_listener", ShutdownComponentOutcome::timeout,
                    "hotkey cleanup exhausted the app shutdown deadline");
    }
  }

  if (participants.recording) participants.recording->shutdown_repeat_last_dictation(budget, issues);

  if (capture) {
    switch (capture->release(budget.hard_deadline)) {
      case CollectorRelease::finished:
        break;
      case CollectorRelease::panicked:
        issues.record("recording_collector", ShutdownComponentOutcome::panic,
                      "recording collector panicked during shutdown");
        break;
      case CollectorRelease::timed_out:
        issues.record("recording_collector", ShutdownComponentOutcome::timeout,
                      "recording collector did not finish before the shutdown deadline");
        break;
    }
  }

  if (tracker) {
    auto [was, worker] = tracker->wait_and_take(budget.hard_deadline);
    if (was == RecordingStopTracker::State::not_registered) {
      issues.record("recording_stop", ShutdownComponentOutcome::timeout,
                    "recording stop worker was not registered before the shutdown deadline");
    } else if (was == RecordingStopTracker::State::registered) {
      join_thread_with_deadline(worker, "recording_stop", budget, issues);
    }
  }

  if (processing) processing->join(budget, issues);
  if (files) files->join(budget, issues);
  if (runner) runner->await_cleanup(budget, issues);

  log_shutdown_component_issues(issues, state.log());
  (void)log_info_event(state.log(), "desktop_shutdown_completed",
                       shutdown_summary_message(budget, issues.size(), std::chrono::steady_clock::now()));
}

}  // namespace voxmerin::app_core
