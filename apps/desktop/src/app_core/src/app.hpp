#pragma once

// The composition root of the desktop program: one App, built by
// desktop_main(), runs the start-up sequence (lists of named steps, tracked
// in startup.log), owns the shell, the managed states, the command
// dispatcher, every runtime and worker with its host adapter, and stops them
// through the one ordered stop list (desktop_shutdown.hpp).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin_handoff.hpp"
#include "app_state.hpp"
#include "error_details.hpp"
#include "lifecycle.hpp"
#include "ui_sync.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/diagnostics/startup_diagnostics.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/shell/app_context.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin {
class Shell;
class ControlSocket;
struct MonitoringSetup;
namespace platform {
class SingleInstance;
class Autostart;
}  // namespace platform
}  // namespace voxmerin

namespace voxmerin::app_core {

class App;
struct StepOutcome;
enum class StopStage;

inline constexpr const char* kAppIdentifier = "ru.voxmerin.desktop";

struct AppOptions {
  std::vector<std::string> args;  // the program path first
  // The generated application context (windows, security policy,
  // capabilities, embedded front end); built on a thread with an 8 MiB stack.
  std::function<AppContext()> build_context;
};

// ---- start-up records --------------------------------------------------------------

struct NoticeAdminRestartFailed {
  AdminRestartError error;
};
struct NoticeDesktopDataRecovered {
  DesktopDataRecovery recovery;
};
struct NoticeAutolaunchReconciliationFailed {
  std::string text;
};
// What the user is still to be told about the earlier installation: its
// settings could not be imported (the next start tries again), or a later
// start merged them into what the user had made. Told once shown.
struct NoticeLegacyMigration {
  LegacyMigrationNotice notice;
};
using StartupNotice = std::variant<NoticeAdminRestartFailed, NoticeDesktopDataRecovered,
                                   NoticeAutolaunchReconciliationFailed, NoticeLegacyMigration>;

struct SetupFailure {
  std::string message;
  std::optional<std::string> event_id;
  bool report = true;
};

struct SetupReadyContext {
  std::vector<StartupNotice> notices;
  std::shared_ptr<core::ModelRunnerControl> model_runner;
  AppLogHandle log;
  bool admin_restart_declined = false;
  bool visible_start = true;
};

// The error of a start-up step: its display text and what it was.
struct StepError {
  std::string text;
  std::optional<AnyError> error;      // classified when captured
  std::optional<AppError> app_error;  // an AppError carries its own event id

  static StepError of(const IoError& error);
  static StepError io(IoErrorKind kind, std::string text) { return of(IoError::custom(kind, std::move(text))); }
  static StepError other(std::string text) { return io(IoErrorKind::Other, std::move(text)); }
  static StepError interrupted(std::string text) { return io(IoErrorKind::Interrupted, std::move(text)); }
  static StepError admin(const AdminRestartError& error);
};

// The Linux names of the runtime files beside the program.
std::vector<std::string> runtime_layout_files();
// "portable runtime files are missing: <paths joined by ", ">", or none.
std::optional<std::string> validate_runtime_layout_in(const std::filesystem::path& folder);

// The check of one web-view data folder: create it (and the folders missing
// above it, mode 0700), list it, write and delete a probe
// ".voxmerin-write-check-<uuid>"; the first error.
Result<void, IoError> ensure_writable_directory(const std::filesystem::path& folder);
// Every candidate (sorted, duplicates removed) and its "EBWebView" subfolder.
Result<void, IoError> check_webview_data_directories(std::vector<std::filesystem::path> candidates);
AppError webview_data_unavailable_error(const IoError& error);

// The items of the clipboard outcome reporters.
struct ClipboardOutcomeReport {
  bool prepared_content_expired = false;
  std::optional<ClipboardOutcome> clipboard;  // the diagnostic's outcome, when one is present
  bool restore_failed = false;
};
enum class ClipboardReporter { main_key_output, retry_key_output };
// What a clipboard outcome asks for, first match wins: a report under one of
// the operation codes (a restore notice only for "clipboard_restore_failed"),
// or nothing.
std::optional<std::string_view> clipboard_report_operation(const ClipboardOutcomeReport& report);

// The notices of the model runner's failure channel.
std::string model_runner_failure_message(std::string_view code);

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The run sequence; the process exit code (0, 1; a panic leaves as 101).
  int run();

  // ---- what runtimes and commands use
  // The services every runtime is handed (log, reports, notices, main thread,
  // UI events, shutdown flag).
  const std::shared_ptr<core::CoreServices>& core_services() const;
  Shell* shell() { return shell_.get(); }
  StateRegistry& registry();
  const AppLogHandle& log() const { return log_; }
  const SharedStartupDiagnostics& diagnostics() const { return diagnostics_; }
  std::shared_ptr<AppState> app_state();
  std::shared_ptr<DesktopDataStore> data_store();
  const std::shared_ptr<core::DesktopWindows>& windows() const { return windows_; }
  const std::shared_ptr<core::RecordingRuntime>& recording() const { return recording_; }
  // The caret-context provider behind its lock, made once by the set-up
  // just before the processing worker (its factory hands it to the worker).
  const std::shared_ptr<SharedTextContextProvider>& text_context_provider() const { return text_context_provider_; }
  DesktopUiSync* ui_sync() { return ui_sync_.get(); }
  core::CommandDispatcher* commands() { return dispatcher_.get(); }
  // The shell's autostart manager; null before the shell is built.
  platform::Autostart* autostart();
  // The hotkey runtime; null until the program is ready.
  HotkeyRuntimePtr hotkeys();
  const std::vector<std::string>& args() const { return options_.args; }
  bool visible_start() const { return visible_start_; }

  // Queues a task for the main thread; an error once the event loop is gone.
  Result<void, std::string> post_to_main(std::function<void()> task);
  // True while the update service installs an update.
  bool update_installing() const;
  // The update service; null before the set-up made it.
  std::shared_ptr<core::AppUpdateService> update_service() const;
  // The program's one stop signal: requested by the stop's first step
  // ("shutdown_requested"); the core services' shutting_down(), the
  // application state, the dictation record, the recognition job and the
  // repeat of the last dictation read it.
  const CancelToken& program_stop() const { return program_stop_; }

  // Exit through the tray, SIGTERM or SIGINT: the ordered shutdown, then the
  // loop ends with 0. Any thread; runs once.
  void request_exit();
  void restart_visible();
  void restart_as_administrator();
  void handle_tray_menu_event(const std::string& item);

  // ---- set-up steps (exposed for the tests of the steps)
  void report_clipboard_operation_outcome(ClipboardReporter reporter, const ClipboardOutcomeReport& report);
  void wake_legacy_folder_prompt(bool detect);
  void show_startup_notice(const core::Notice& item);

  struct Impl;

 private:
  friend struct Impl;
  int run_sequence();
  void setup_application();
  void handle_ready_event();
  void finish_application_setup(SetupReadyContext context, core::WidgetStartupOutcome outcome);
  void fail_setup(const StepError& error, bool exit_loop);
  bool handle_main_window_event(const std::string& label, int kind);
  void handle_second_instance();
  // The stop list's steps of `stage` over the App's components.
  void stop_components(StopStage stage, bool notify);
  void end_after_display_loss(const std::string& display);
  void restart(bool as_admin);
  // ---- the start-up steps' work
  StepOutcome admin_restart_outcome(const AdminRestartOutcome& outcome, bool first);
  StepOutcome load_early_process_settings();
  StepOutcome prepare_context();
  StepOutcome build_shell();
  StepOutcome check_webview_data();
  StepOutcome run_event_loop();
  StepOutcome open_application_log();
  StepOutcome load_data_store(std::optional<DesktopDataLoad>& loaded);
  StepOutcome close_widget_step(core::WidgetStartupOutcome& outcome);
  StepOutcome start_model_runner_failure_notices(core::ModelRunnerControl& runner);
  StepOutcome announce_single_instance_ready(bool visible_start);
  Result<void, std::string> setup_tray();
  StepOutcome reconcile_legacy_microphone();
  std::optional<std::string> run_legacy_transition(LegacyImportOutcome outcome);
  void start_hotkey_runtime();
  std::optional<std::string> take_hotkey_listener();
  void cancel_hotkey_capture();
  void present_startup_notice(const StartupNotice& notice);
  void present_legacy_migration_notice(const LegacyMigrationNotice& notice);
  void run_model_runner_failure_notices(Receiver<core::ModelRunnerFailure> receiver);
  void report_main_window_show_failure(const std::string& text);

  AppOptions options_;
  std::unique_ptr<Impl> impl_;
  SharedStartupDiagnostics diagnostics_;
  AppLogHandle log_;
  bool visible_start_ = true;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<core::CommandDispatcher> dispatcher_;
  std::unique_ptr<DesktopUiSync> ui_sync_;
  std::shared_ptr<core::DesktopWindows> windows_;
  std::shared_ptr<core::RecordingRuntime> recording_;
  std::shared_ptr<SharedTextContextProvider> text_context_provider_;
  CancelToken program_stop_;
};

}  // namespace voxmerin::app_core
