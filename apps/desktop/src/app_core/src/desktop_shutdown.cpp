/*
 * Stops the program's parts in a fixed order, each step being a plain function over one shared
 * StopRun. Early steps signal components and move their handles into the run; later steps wait on
 * those handles against the same hard deadline, so the parts wind down side by side and not one
 * after another. A step that finds its component or handle missing does nothing, and trouble is
 * noted in the run's issue log without halting the list. The two stages are separate runs and
 * share no handles.
 */
#include "desktop_shutdown.hpp"

#include "error_details.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::app_core {

namespace {

using core::ShutdownComponentOutcome;

// The pointer is not checked here because run_stop_stage skips the whole shutdown stage when there
// is no state. Steps of the after_loop stage have no such guarantee and must not call this.
AppState& state_of(StopRun& run) { return *run.components.state; }

void request_program_stop(StopRun& run) { state_of(run).program_stop().request(); }

// Only calls the repeat off; join_repeat_last_dictation waits for it further down the list.
void call_off_repeat_last_dictation(StopRun& run) {
  if (run.components.recording) run.components.recording->call_off_repeat_last_dictation();
}

void invalidate_prepared_microphone(StopRun& run) {
  state_of(run).invalidate_prepared_microphone_logged(core::PreparedMicrophoneInvalidation::shutdown);
}

void close_dictation_record(StopRun& run) {
  // Moves the current phase and any stop tracker out of the record into the run. The phase decides
  // what follows: a recording has its capture stopped, while a stop already under way is waited
  // for through its tracker.
  auto closed = state_of(run).dictation().close_for_shutdown();
  run.taken = std::move(closed.phase);
  run.tracker = std::move(closed.tracker);
}

void stop_recording_capture(StopRun& run) {
  auto* recording = std::get_if<recording::PhaseRecording>(&run.taken);
  if (!recording || !recording->recording) return;
  // The handle of the stopped capture is kept so that release_recording_collector can wait for the
  // collector later. The recording may be reset only after this call, which still uses it.
  run.capture = recording->recording->stop_capture_and_release();
  recording->recording.reset();
}

void check_recording_stop_tracker(StopRun& run) {
  // Without a tracker nothing can be waited for, so the case is logged as an error and
  // join_recording_stop later returns at once.
  if (std::holds_alternative<recording::PhaseStopping>(run.taken) && !run.tracker) {
    run.issues.record("recording_stop", ShutdownComponentOutcome::error,
                      "session entered shutdown while a recording stop had no tracker");
  }
}

void wait_for_text_selection(StopRun& run) {
  // This wait blocks the list and may use up the whole budget; the remaining steps still run, but
  // then with a deadline that has passed.
  if (!state_of(run).dictation().wait_for_text_selection_end(run.budget.hard_deadline)) {
    run.issues.record("text_selection", ShutdownComponentOutcome::timeout,
                      "clipboard selection exceeded shutdown deadline");
  }
}

// A waiter of the record's condition (a worker claiming the text output)
// must see the shutdown whatever the caller asked for; `notify` only adds the
// user-interface synchronisation.
void wake_state_waiters(StopRun& run) {
  recording::DictationRecordState& dictation = state_of(run).dictation();
  dictation.wake_waiters();
  if (run.notify) dictation.request_ui_sync();
}

// Takes both workers out of the state, so the run owns the processing worker and shares the file
// worker until their join steps. Only the processing worker is told to stop here; the file worker
// gets its deadline in the next step.
void request_processing_stop(StopRun& run) {
  run.processing = state_of(run).workers().take_processing_worker();
  run.files = state_of(run).workers().take_file_processing_worker();
  if (run.processing) run.processing->request_stop();
}

void set_file_processing_deadline(StopRun& run) {
  if (run.files) run.files->set_shutdown_deadline(run.budget);
}

void request_model_runner_shutdown(StopRun& run) {
  // Asks early and waits late: await_model_runner_cleanup comes after the worker joins, so the
  // runner can shut down while those are in progress.
  if (const auto& runner = state_of(run).model_runner()) runner->request_shutdown(run.budget, run.issues);
}

void take_hotkey_listener(StopRun& run) {
  if (!run.components.take_active_hotkey_listener) return;
  if (auto error = run.components.take_active_hotkey_listener()) {
    run.issues.record("hotkey_listener", ShutdownComponentOutcome::error, *error);
  }
  // The callback takes no deadline, so the clock is checked afterwards. If the deadline is at 5.0
  // s and the callback returns at 5.2 s, a timeout is recorded, in addition to any error it
  // returned.
  if (std::chrono::steady_clock::now() >= run.budget.hard_deadline) {
    run.issues.record("hotkey_listener", ShutdownComponentOutcome::timeout,
                      "hotkey cleanup exhausted the app shutdown deadline");
  }
}

void join_repeat_last_dictation(StopRun& run) {
  if (run.components.recording) run.components.recording->shutdown_repeat_last_dictation(run.budget, run.issues);
}

void release_recording_collector(StopRun& run) {
  if (!run.capture) return;
  // Waits for the collector until the hard deadline at most. A finished collector leaves no issue;
  // a panic and a timeout are recorded as different outcomes.
  switch (run.capture->release(run.budget.hard_deadline)) {
    case recording::CollectorRelease::finished: break;
    case recording::CollectorRelease::panicked:
      run.issues.record("recording_collector", ShutdownComponentOutcome::panic,
                        "recording collector panicked during shutdown");
      break;
    case recording::CollectorRelease::timed_out:
      run.issues.record("recording_collector", ShutdownComponentOutcome::timeout,
                        "recording collector did not finish before the shutdown deadline");
      break;
  }
}

void join_recording_stop(StopRun& run) {
  if (!run.tracker) return;
  // The wait covers the worker's registration, and the state it returns decides the rest: not
  // registered in time is a timeout, registered means the thread is joined within the budget, and
  // any other state leaves nothing to join.
  auto [was, worker] = run.tracker->wait_and_take(run.budget.hard_deadline);
  if (was == recording::RecordingStopTracker::State::not_registered) {
    run.issues.record("recording_stop", ShutdownComponentOutcome::timeout,
                      "recording stop worker was not registered before the shutdown deadline");
  } else if (was == recording::RecordingStopTracker::State::registered) {
    core::join_thread_with_deadline(worker, "recording_stop", run.budget, run.issues);
  }
}

void finish_level_profile_writes(StopRun& run) {
  if (run.components.recording) run.components.recording->finish_level_profile_writes(run.budget, run.issues);
}

void join_processing_worker(StopRun& run) {
  if (run.processing) run.processing->join(run.budget, run.issues);
}

void join_file_processing_worker(StopRun& run) {
  if (run.files) run.files->join(run.budget, run.issues);
}

void await_model_runner_cleanup(StopRun& run) {
  if (const auto& runner = state_of(run).model_runner()) runner->await_cleanup(run.budget, run.issues);
}

// After the last insertion: nothing pastes any more.
void hand_over_clipboard(StopRun& run) {
  if (run.components.hand_over_clipboard) run.components.hand_over_clipboard(run.budget.hard_deadline, run.issues);
}

void log_shutdown_summary(StopRun& run) {
  // Issues are logged one by one before the summary line that carries their count. A step placed
  // after this one can no longer get an issue into the log, which is why steps that record issues
  // belong above it.
  core::log_shutdown_component_issues(run.issues, run.components.log);
  (void)log_info_event(run.components.log, "desktop_shutdown_completed",
                       core::shutdown_summary_message(run.budget, run.issues.size(), std::chrono::steady_clock::now()));
}

void stop_hotkey_runtime(StopRun& run) {
  // Uses the same hard deadline as the earlier steps, so little or no time may be left by now.
  if (run.components.stop_hotkey_runtime) run.components.stop_hotkey_runtime(run.budget.hard_deadline);
}

void stop_update_task(StopRun& run) {
  if (run.components.update_service) run.components.update_service->stop();
}

// ---- after the event loop ----

// Later calls from timer threads that wake late fail instead of reaching the shell.
void detach_windows(StopRun& run) {
  if (run.components.windows) run.components.windows->detach_from_shell();
}

void stop_error_details_watcher(StopRun& run) {
  if (run.components.error_details) run.components.error_details->stop_watcher();
}

void join_failure_notices(StopRun& run) {
  std::optional<NamedThread>* thread = run.components.failure_notices;
  // Two levels can be empty: no pointer was supplied, or the optional holds no thread.
  if (!thread || !*thread) return;
  const AppLogHandle log = run.components.log;
  (void)(*thread)->join_or_detach(
      std::chrono::steady_clock::now() + std::chrono::seconds(1), [log](std::string_view name) {
        // Runs when the thread is given up instead of joined. The limit is one second from the
        // start of this step, independent of the run's budget.
        log_error_event_with_report_id(log, "thread_detached", std::string(name), std::nullopt);
      });
}

void close_control_socket(StopRun& run) {
  if (run.components.close_control_socket) run.components.close_control_socket();
}

// Names are not unique: model_runner, for example, appears once for the request and once for the
// wait. Order carries data between steps: dictation_record fills the phase and tracker,
// recording_capture the capture handle, and the first processing_worker step both worker handles.
// Moving a consumer above its producer raises no error; the step finds an empty handle and
// silently skips its work.
constexpr StopStep kStopSteps[] = {
    {"shutdown_requested", StopStage::shutdown, request_program_stop},
    {"repeat_last_dictation", StopStage::shutdown, call_off_repeat_last_dictation},
    {"prepared_microphone", StopStage::shutdown, invalidate_prepared_microphone},
    {"dictation_record", StopStage::shutdown, close_dictation_record},
    {"recording_capture", StopStage::shutdown, stop_recording_capture},
    {"recording_stop", StopStage::shutdown, check_recording_stop_tracker},
    {"text_selection", StopStage::shutdown, wait_for_text_selection},
    {"state_waiters", StopStage::shutdown, wake_state_waiters},
    {"processing_worker", StopStage::shutdown, request_processing_stop},
    {"file_processing_worker", StopStage::shutdown, set_file_processing_deadline},
    {"model_runner", StopStage::shutdown, request_model_runner_shutdown},
    {"hotkey_listener", StopStage::shutdown, take_hotkey_listener},
    {"repeat_last_dictation", StopStage::shutdown, join_repeat_last_dictation},
    {"recording_collector", StopStage::shutdown, release_recording_collector},
    {"recording_stop", StopStage::shutdown, join_recording_stop},
    {"level_profiles", StopStage::shutdown, finish_level_profile_writes},
    {"processing_worker", StopStage::shutdown, join_processing_worker},
    {"file_processing_worker", StopStage::shutdown, join_file_processing_worker},
    {"model_runner", StopStage::shutdown, await_model_runner_cleanup},
    {"clipboard", StopStage::shutdown, hand_over_clipboard},
    {"shutdown_summary", StopStage::shutdown, log_shutdown_summary},
    {"hotkey_runtime", StopStage::shutdown, stop_hotkey_runtime},
    {"update_service", StopStage::shutdown, stop_update_task},
    {"windows", StopStage::after_loop, detach_windows},
    {"error_details", StopStage::after_loop, stop_error_details_watcher},
    {"model_runner_failure_notices", StopStage::after_loop, join_failure_notices},
    {"control_socket", StopStage::after_loop, close_control_socket},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole
// program.
std::span<const StopStep> desktop_stop_steps() { return kStopSteps; }

void run_stop_stage(StopStage stage, DesktopComponents& components, bool notify, const core::ShutdownBudget& budget) {
  // The ordered shutdown works on the application state; without it there is nothing to stop.
  if (stage == StopStage::shutdown && !components.state) return;
  // Initialised by position, so the values must follow the field order of StopRun. The phase
  // starts idle and the handles empty, which makes the dependent steps do nothing until an earlier
  // step fills them. When the caller leaves out the budget, its default is created at the call, so
  // each stage then starts its own clock.
  StopRun run{components, notify, budget, core::ShutdownIssueLog(budget), recording::PhaseIdle{}, {}, {}, {}, {}};
  for (const StopStep& step : desktop_stop_steps()) {
    // Steps return nothing, so none can end the loop early by its result. Handles still held by
    // the run are released when it goes out of scope after the last step.
    if (step.stage == stage) step.run(run);
  }
}

}  // namespace voxmerin::app_core
