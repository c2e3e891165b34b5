#pragma once

// The ordered stop of every desktop component before the program exits or
// restarts, as one list of named stop steps (desktop_stop_steps) run in
// order by one helper. The ordered shutdown (stage `shutdown`) stops the
// recording, the stop worker, the text selection, the workers, the model
// runner, the hotkey listener and the repeat worker, then hands the
// clipboard to the clipboard manager, within one 5-second
// budget, logs every component that did not stop cleanly and one summary
// line ("desktop_shutdown_completed"), then ends the hotkey runtime's own
// threads and the update task. After the event loop (stage `after_loop`) the
// windows are detached from the shell, the error-details watcher and the
// model runner's notice thread end and the control socket closes.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin::app_core {

class ErrorDetailsQueue;

// What the stop list stops; a missing component is skipped.
struct DesktopComponents {
  AppState* state = nullptr;
  AppLogHandle log;
  core::RecordingRuntime* recording = nullptr;
  // Takes the active hotkey listener out and stops it; its cleanup error text.
  std::function<std::optional<std::string>()> take_active_hotkey_listener;
  // Ends the hotkey runtime's own threads (watchdog, dispatch, recovery) by the deadline.
  std::function<void(MonotonicTime deadline)> stop_hotkey_runtime;
  core::AppUpdateService* update_service = nullptr;
  core::DesktopWindows* windows = nullptr;
  ErrorDetailsQueue* error_details = nullptr;
  // The thread of the model runner's failure notices (its channel closed
  // with the runner's shutdown).
  std::optional<NamedThread>* failure_notices = nullptr;
  std::function<void()> close_control_socket;
  // Closes the key output and hands the clipboard to the clipboard manager
  // by the deadline.
  std::function<void(MonotonicTime deadline, core::ShutdownIssueLog& issues)> hand_over_clipboard;
};

enum class StopStage { shutdown, after_loop };

// What the steps of one run share.
struct StopRun {
  DesktopComponents& components;
  bool notify = false;
  core::ShutdownBudget budget;
  core::ShutdownIssueLog issues;
  recording::RecordingPhase taken;
  std::shared_ptr<recording::RecordingStopTracker> tracker;
  std::unique_ptr<recording::CaptureStreamHandle> capture;
  std::unique_ptr<core::ProcessingWorker> processing;
  std::shared_ptr<core::FileProcessingWorker> files;
};

struct StopStep {
  std::string_view name;
  StopStage stage;
  void (*run)(StopRun& run);
};

// Every stop step of the program, in the order they run.
std::span<const StopStep> desktop_stop_steps();

// Runs the steps of `stage` in list order. Never fails towards the caller:
// every component that does not stop cleanly is one issue of the run.
// `notify` (exit and restarts) also requests a user-interface
// synchronisation in the shutdown; the state's waiters are woken either way.
void run_stop_stage(StopStage stage, DesktopComponents& components, bool notify = false,
                    const core::ShutdownBudget& budget = core::ShutdownBudget::starting_now());

}  // namespace voxmerin::app_core
