#pragma once

// The host adapters of the program's runtimes: each runtime of another
// module is made here over the App, with the adapter of its Host interface
// (what it asks of the rest of the program); and the command registrations
// of the program.

#include <filesystem>
#include <memory>
#include <string>

#include "app.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/desktop_commands/data_store_slot.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/model_runner/model_runner_worker.hpp"

namespace voxmerin::app_core {

// ---- model runner (model_runner_wiring.cpp): the worker starts its child
// at once; its unexpected exits become error notices with the code
// "model_runner_unavailable".
Result<std::shared_ptr<core::ModelRunnerControl>, std::string> start_app_model_runner_worker(App& app);
// The handle the recognition requests go through (dictation, file
// transcription); none for a worker that is not the program's.
std::shared_ptr<model_runner::ModelRunnerWorker> model_runner_requests(
    const std::shared_ptr<core::ModelRunnerControl>& worker);

// ---- file transcription (file_processing_wiring.cpp): at the end of a batch
// the information sound when the main window has the focus (and
// notification sounds are on), the summary notice otherwise.
// The worker is made after the program's state, which it is handed.
Result<std::shared_ptr<core::FileProcessingWorker>, std::string> start_app_file_processing_worker(
    App& app, const std::shared_ptr<AppState>& state);

// ---- recording (recording_wiring.cpp): the recording runtime over the
// PulseAudio devices, the settings, the blocking pool, the update service,
// the processing queue, the widget's live levels and level profiles
// ("widget-audio-profiles.json" in the data folder), with its quick add
// (managed by the shell) and its repeat of the last dictation.
std::shared_ptr<core::RecordingRuntime> make_app_recording_runtime(App& app);

// ---- dictation processing (processing_wiring.cpp): the processing worker
// over the dictation record's claims, the update service, the main window,
// the data store, the model runner, the caret-context provider, the AI and
// voice commands and the program's key output. The worker is made after the
// program's state, which it is handed.
Result<std::unique_ptr<core::ProcessingWorker>, std::string> start_app_processing_worker(
    App& app, const std::shared_ptr<AppState>& state);

// ---- the key output (key_output_wiring.cpp): clipboard failures nobody
// waits for go to the App's clipboard reports; the session's lock state is
// read at each insertion (unlocked until the hotkey set-up made it).
// The program's one key output (the dictation, the AI and voice commands,
// the quick add, the repeat of the last dictation and the retry of a failed
// insertion go through it, so their keys and clipboard states never
// interleave): made on first use, reporting under main_key_output, and kept
// in the managed state.
std::shared_ptr<KeyOutputHandle> program_key_output(App& app);
// The App's clipboard reports under `reporter`: for an insertion whose
// outcomes are reported apart from the dictation's (the retry).
OutcomeReporter app_clipboard_outcome_reporter(App& app, ClipboardReporter reporter);
// At exit: closes the program's key output (when it was made) and hands the
// clipboard the process still serves to the clipboard manager by `deadline`;
// logs "clipboard_handed_over" with the outcome, an unanswered or refused
// hand-over is an issue of the stop.
void hand_over_program_clipboard(App& app, MonotonicTime deadline, core::ShutdownIssueLog& issues);

// ---- windows (windows_wiring.cpp)
std::shared_ptr<core::DesktopWindows> make_app_windows(App& app, bool hardware_acceleration);
// The widget and notification pages' commands.
void register_window_commands(core::CommandDispatcher& dispatcher, App& app);

// ---- updates (update_wiring.cpp): the update backend over the App as the
// AppUpdateService seam; desktop_get_update, desktop_set_update_dialog_open,
// desktop_check_for_update, desktop_download_update, desktop_install_update,
// desktop_toggle_preview_updates.
Result<std::shared_ptr<core::AppUpdateService>, std::string> make_app_update_service(
    App& app, const std::filesystem::path& cache_root);
void register_update_commands(core::CommandDispatcher& dispatcher, App& app);

// ---- the main window's commands (command_host_wiring.cpp): the handlers
// of desktop_commands over the program's CommandHost, the application
// state's CommandState and the data store of `stores`, and the quick add's
// two commands.
void register_program_commands(App& app, core::CommandDispatcher& dispatcher,
                               std::shared_ptr<const desktop_commands::DataStoreSlot> stores);
// Registers the application state as the commands' "appState" (with AppState).
bool manage_command_state(App& app, const std::shared_ptr<AppState>& state);

// ---- the earlier installation (legacy_wiring.cpp)
void register_legacy_folder_commands(core::CommandDispatcher& dispatcher, App& app);

}  // namespace voxmerin::app_core
