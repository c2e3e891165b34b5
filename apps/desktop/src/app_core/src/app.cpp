/*
 * Runs the desktop program from its arguments to its exit code, as two lists of named steps. The
 * outer list handles an administrator restart, early settings, the web context, the
 * single-instance lock with the shell, the web-view folders and finally the event loop. The inner
 * list runs at the loop's first turn and opens the log, loads the data and starts the workers. The
 * steps pass results to one another through the App's private state, so their order matters: each
 * relies on what earlier ones stored. A set-up failure is not returned through the loop but kept
 * in a mutex-guarded cell, which is read once the loop has ended.
 */
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <webkit2/webkit2.h>

#include "app_impl.hpp"
#include "core_commands.hpp"
#include "desktop_shutdown.hpp"
#include "managed_state.hpp"
#include "native_error_dialog.hpp"
#include "wiring.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/desktop_commands/hotkey_capture.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/diagnostics/fatal_report.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/single_instance.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/shell/control_socket.hpp"
#include "voxmerin/shell/restart.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::app_core {

namespace {

// Asks the loaded WebKitGTK library for its version at run time, so diagnostics show what is in
// use rather than the headers built against. Version 2.44.1 would give the components 2, 44 and 1.
VersionState webkit_version_state() {
  VersionState v;
  v.components =
      std::vector<std::uint32_t>{webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
  v.reason = MetadataState::Available;
  return v;
}

// Follows the link the kernel keeps for the running process, which does not depend on how the
// program was called or on the working directory. Failure gives an empty path instead of an
// exception, so callers must accept an empty path or an empty parent folder.
std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// The per-user folder wins when there is one. The standard library's choice is the fallback, and
// its error-code form gives an empty path instead of throwing.
std::filesystem::path system_temp_folder() {
  auto temp = user_temp_folder();
  if (temp) return *temp;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace

namespace {

// The core services every runtime is handed, over the App.
class AppCoreServices final : public core::CoreServices {
 public:
  explicit AppCoreServices(App& app) : app_(app) {}
  void log(AppLogLevel level, std::string_view event, std::string_view message,
           std::optional<LogFields> fields) override {
    if (!app_.log().writer) return;  // before the application log opens
    auto ts = app_log_time_ms_now(app_.log());
    // A record without a timestamp is dropped, and a failed write is ignored, so logging never
    // turns into an error for the caller.
    if (ts) (void)write_app_log_record(app_.log(), *ts, level, event, message, fields);
  }
  std::optional<std::string> report_failure(std::string_view operation, std::string_view detail,
                                            std::source_location where) override {
    // Without an open log there is nowhere to put the report, so the caller gets no report id and
    // must cope with that.
    if (!app_.log().writer) return std::nullopt;
    return report_operation_message(app_.log(), operation, detail, where);
  }
  std::optional<std::string> report_error(std::string_view operation, const AnyError& error,
                                          std::string_view error_text, std::source_location where) override {
    if (!app_.log().writer) return std::nullopt;
    return report_operation_error(app_.log(), operation, error, error_text, where);
  }
  void log_app_error(std::string_view event, std::string_view detail, const AppError& error) override {
    // Passes on the event id the error already carries, so that the log line and the error can be
    // matched.
    if (app_.log().writer) log_error_event_with_report_id(app_.log(), event, detail, error.eventId);
  }
  // The information sound first when the playNotificationSounds setting is
  // on; nothing before the application state and its windows exist.
  void notify(const core::Notice& item) override {
    // The returned shared pointer keeps the state alive until the notice has been handed over,
    // even if its owner lets go meanwhile.
    auto state = app_.app_state();
    if (!state || !state->windows()) return;
    auto store = app_.data_store();
    // A missing data store only silences the sound; the notice below is still shown.
    if (store && desktop_data_store_settings(*store).playNotificationSounds) state->windows()->play_information_sound();
    state->windows()->show_notification(item);
  }
  // Goes through notify, so errors obey the same window check and sound setting as other notices.
  void notify_error(const AppError& error) override { notify(core::error_notification_item(error)); }
  Result<void, std::string> post_to_main_thread(std::function<void()> task) override {
    return app_.post_to_main(std::move(task));
  }
  // Three different failures give the same error text: no shell yet, a payload that cannot be
  // turned into JSON, and an emit the shell refuses. A caller cannot tell them apart.
  Result<void, std::string> emit_ui_event(std::string_view event, json::Value payload) override {
    if (!app_.shell()) return Err(std::string(kShellSendToWebviewFailed));
    auto text = json::to_compact(payload);
    if (!text || !app_.shell()->emit(std::string(event), *text)) return Err(std::string(kShellSendToWebviewFailed));
    return Ok{};
  }
  bool shutting_down() const override { return app_.program_stop().is_requested(); }

 private:
  App& app_;
};

}  // namespace

// Guarantees at least one argument, because run() and build_shell() both start copying at begin()
// + 1, which would be invalid on an empty list. The services object keeps a reference to this App,
// so whoever shares it must not use it after the App is gone.
App::App(AppOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (options_.args.empty()) options_.args.push_back("Voxmerin");
  impl_->core = std::make_shared<AppCoreServices>(*this);
}

const std::shared_ptr<core::CoreServices>& App::core_services() const { return impl_->core; }

// The signal sources hold a raw pointer to this App, so they are removed before it goes away. GLib
// source ids are greater than zero, so a zero slot means nothing was installed there.
App::~App() {
  for (guint source : impl_->signal_sources) {
    if (source) g_source_remove(source);
  }
}

// Usable only once build_shell() has stored the shell. The set-up steps meet this because they run
// inside the shell's event loop.
StateRegistry& App::registry() {
  if (!shell_) panic("the shell does not exist yet");
  return shell_->state();
}

// Only a weak pointer is held here, so the result is null whenever nobody owns the state, and
// callers must check it. The lock keeps the read apart from a change of the pointer on another
// thread.
std::shared_ptr<AppState> App::app_state() {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->state.lock();
}
std::shared_ptr<DesktopDataStore> App::data_store() { return impl_->stores->get(); }
platform::Autostart* App::autostart() { return impl_->autostart.get(); }

// ---- the run sequence ------------------------------------------------------------------------

int App::run() {
  const int code = run_sequence();
  // A restart is attempted only after a clean end; any other exit code is returned as it is, even
  // if a restart was asked for.
  if (impl_->restart_as_admin && code == 0) {
    // The new process starts once this one has let go of the single-instance
    // lock; the hand-off token of this process is not passed on.
    std::vector<std::string> args(options_.args.begin() + 1, options_.args.end());
    // Coming back from this call counts as failure, so the error is read without a check and the
    // exit code becomes 1. The arguments passed leave out the program path: from "app --x" only
    // "--x" remains.
    auto restarted = restart_program(impl_->single_instance.get(), args);
    std::fprintf(stderr, "Error: %s\n", restarted.error().c_str());
    return 1;
  }
  return code;
}

namespace {

// "Error: <text>" on standard error; exit code 1.
int fail_with(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

}  // namespace

// An administrator restart outcome as the record of its step: ok, or failed
// (never fatal); a hand-off ends the run with 0, a blocked restart with 1 once
// its failure is reported.
StepOutcome App::admin_restart_outcome(const AdminRestartOutcome& outcome, bool first) {
  StartupDiagnostics& d = *diagnostics_;
  StepOutcome step;
  if (std::holds_alternative<HandedOff>(outcome)) {
    step.exit_code = 0;
  } else if (auto* blocked = std::get_if<AdminRestartBlocked>(&outcome)) {
    step.failure = admin_restart_error_text(blocked->error);
    // The follow-up runs after this method has returned, so it copies the error instead of
    // referring to the caller's outcome. Pending start-up lines are flushed before the failure is
    // captured and reported.
    step.then = [&d, error = blocked->error] {
      flush_pending_startup_lines(d);
      auto id = capture_startup_failure(d, "admin_restart_handoff_blocked", AnyError(error));
      report_startup_fatal_once(d, "admin_restart_handoff_blocked", id);
      (void)fail_with(admin_restart_error_debug(error));
    };
    step.exit_code = 1;
  } else if (auto* failed = std::get_if<AdminRestartFailed>(&outcome)) {
    // This branch sets neither an exit code nor the fatal flag, so the start goes on without
    // administrator rights.
    step.failure = admin_restart_error_text(failed->error);
    // The first attempt comes before the settings are read. If it fails,
    // load_early_process_settings() passes this flag on, so that the settings do not lead to the
    // same attempt again.
    if (first) impl_->settings_restart_allowed = false;
    // A declined prompt is the user's own choice, so it is kept as a flag for the ready stage.
    // Other errors become a notice to show later.
    if (failed->error.which == AdminRestartError::Case::UacCancelled) {
      impl_->admin_restart_declined = true;
    } else {
      impl_->notices.push_back(NoticeAdminRestartFailed{failed->error});
    }
  }
  return step;
}

StepOutcome App::load_early_process_settings() {
  StartupDiagnostics& d = *diagnostics_;
  EarlyProcessSettingsOptions early_options;
  // Kept for the set-up steps, which create this folder and load the data store from it, so both
  // loads use the same path.
  impl_->data_folder = desktop_data_folder();
  early_options.data_folder = impl_->data_folder;
  early_options.load.io.protector =
      std::shared_ptr<const UserDataProtector>(make_sodium_user_data_protector(local_data_folder()));
  early_options.load.legacy_settings_file = legacy_settings_file();
  // Also carries out the restart that the settings may ask for; its outcome comes back in the
  // result and is judged below.
  auto early = early_process_settings(visible_start_, impl_->settings_restart_allowed, std::move(early_options));
  if (!early) {
    StepOutcome step;
    step.failure = early.error().display();
    step.fatal = true;
    step.then = [&d, error = early.error()] {
      flush_pending_startup_lines(d);
      auto id = capture_startup_failure(d, "desktop_data_load_failed", AnyError(error));
      report_startup_fatal_once(d, "early_process_settings", id);
      (void)fail_with(error.debug_text());
    };
    step.exit_code = 1;
    return step;
  }
  StepOutcome step = admin_restart_outcome(early->admin_restart, false);
  // The settings are kept only when the start goes on. Later steps read the hardware acceleration,
  // the legacy import status and the notices from them.
  if (!step.ends()) impl_->early = std::move(*early);
  return step;
}

// The generated context on a thread with an 8 MiB stack.
StepOutcome App::prepare_context() {
  StartupDiagnostics& d = *diagnostics_;
  std::optional<AppContext> context;
  bool context_panicked = false;
  guard_context_prepare_phase(d, "context_prepare", [&] {
    // The thread writes into locals of this method through references. That holds only because it
    // is joined before the guarded block ends. The stack size is 8 * 1024 * 1024 = 8388608 bytes.
    auto thread = NamedThread::spawn(
        "generated context creation",
        [&] { context = options_.build_context ? options_.build_context() : AppContext{}; },
        ThreadOptions{8u * 1024u * 1024u});
    if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error());
    // A panic on that thread does not end this one; it arrives as the join outcome and is turned
    // into exit code 101 below.
    context_panicked = thread->join().outcome == JoinOutcome::panicked;
  });
  if (context_panicked || !context) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    return StepOutcome::exit(101);
  }
  impl_->context = std::move(*context);
  // The setting has to be in the window configurations before build_shell() creates the shell from
  // this context.
  for (WindowConfig& window : impl_->context.windows) {
    window.hardware_acceleration = impl_->early.hardware_acceleration;
  }
  return StepOutcome::ok();
}

// Single instance, shell, managed states, dispatcher, handlers.
StepOutcome App::build_shell() {
  StartupDiagnostics& d = *diagnostics_;
  const std::filesystem::path local_data = local_data_folder();
  std::optional<std::string> build_error;
  bool forwarded = false;
  guard_app_build_phase(d, "shell_build", [&] {
    // The instance lock is taken before the shell exists, so a start that is merely forwarded to a
    // running program never creates one. Errors inside this block are put in build_error and
    // handled after the guarded phase.
    auto folder = platform::default_single_instance_folder();
    if (!folder) {
      build_error = "single instance: " + folder.error();
      return;
    }
    impl_->single_instance = platform::make_linux_single_instance(kAppIdentifier, *folder);
    char cwd[4096] = {};
    // If the working directory cannot be read, for example because its path does not fit the
    // buffer, an empty string is sent rather than a partial one.
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::vector<std::string> passed(options_.args.begin() + 1, options_.args.end());
    // A second start may arrive long before the loop runs: it is noted at once
    // (the notice is owed until the start-up is ready); once ready, the notice
    // is shown from the main thread.
    auto role =
        impl_->single_instance->acquire(passed, cwd, [this](platform::SecondStart) { handle_second_instance(); });
    if (!role) {
      build_error = "single instance: " + role.error();
      return;
    }
    if (*role == platform::SingleInstanceRole::forwarded) {
      forwarded = true;
      return;
    }
    ShellOptions shell_options;
    // Without a local data folder the option stays unset, rather than becoming the relative path
    // "webview".
    if (!local_data.empty()) shell_options.data_directory = (local_data / "webview").string();
    auto shell = Shell::create(impl_->context, shell_options);
    if (!shell) {
      build_error = shell.error();
      return;
    }
    shell_ = std::move(*shell);
    shell_->set_display_lost_handler([this](const std::string& display) { end_after_display_loss(display); });
    StateRegistry& states = shell_->state();
    (void)states.manage(std::make_shared<legacy_installation::LegacyFolderPrompt>());
    (void)states.manage(std::make_shared<MonitoringIdentity>(MonitoringIdentity{impl_->monitoring->identity}));
    // The callbacks look up the windows and the shell at the time of each call instead of
    // capturing them now, because the windows do not have to exist yet. A missing window is
    // answered with an error or with "not visible".
    impl_->error_details = std::make_shared<ErrorDetailsQueue>(ErrorDetailsWindows{
        [this]() -> Result<void, core::WindowError> {
          if (!windows_) return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
          return windows_->show_main_window();
        },
        [this] {
          if (!windows_) return false;
          // A failed visibility query counts as not visible.
          auto visible = windows_->main_window_visible();
          return visible && *visible;
        },
        [this] {
          if (shell_) (void)shell_->emit_to("main", frontend_contract::events::error_details_requested, "null");
        },
        [](const AppError& error, const ErrorDetails& details) {
          spawn_native_error_dialog(kErrorDetailsDialogTitle, error,
                                    ErrorDialogDetails{details.httpStatus, details.responseText});
        }});
    // The queue is added to the managed states only after its watcher runs; a watcher that cannot
    // start ends the build.
    if (auto watcher = impl_->error_details->start_watcher(); !watcher) {
      build_error = watcher.error();
      return;
    }
    (void)states.manage(impl_->error_details);
    // The autostart entry is the Run value of the (emulated) registry, which
    // the earlier installation's hand-over verifies, mirrored to XDG.
    impl_->legacy_registry = platform::make_linux_registry();
    // The program path and arguments of this one entry go to both the run-key value and its XDG
    // mirror, so that the two describe the same command.
    const platform::AutostartEntry entry = desktop_autostart_entry(current_executable());
    impl_->autostart = platform::make_run_key_autostart(impl_->legacy_registry, platform::make_linux_autostart(entry),
                                                        entry.program, entry.args);
    dispatcher_ = std::make_unique<core::CommandDispatcher>(
        states, shell_.get(), [this](std::function<void()> task) { return shell_->spawn_blocking(std::move(task)); });
    // The commands receive the holder of the data store, not the store itself, which is loaded
    // only during set-up. The step "managed_data_states" fills the same holder later.
    register_core_commands(*dispatcher_, core_services(), impl_->stores);
    register_update_commands(*dispatcher_, *this);
    register_window_commands(*dispatcher_, *this);
    register_legacy_folder_commands(*dispatcher_, *this);
    register_program_commands(*this, *dispatcher_, impl_->stores);
    // The handler is installed after all the registrations above, so no call from the page meets a
    // half-filled dispatcher.
    shell_->set_invoke_handler([this](Invocation& call) { return dispatcher_->dispatch(call); });
    shell_->set_window_event_handler([this](const std::string& label, WindowEventKind kind) {
      return handle_main_window_event(label, static_cast<int>(kind));
    });
  });
  // The running program has taken over the arguments, so this process ends with success and
  // without committing its start-up diagnostics.
  if (forwarded) return StepOutcome::exit(0);
  if (build_error) {
    StepOutcome step;
    step.failure = *build_error;
    step.fatal = true;  // echoed to standard error
    // An aborted hand-off is an expected end: the step is still marked as failed, but no failure
    // is captured and the exit code is 0.
    if (impl_->handoff_abort) {
      step.then = [&d] { flush_pending_startup_lines(d); };
      step.exit_code = 0;
      return step;
    }
    step.then = [&d, text = *build_error] {
      flush_pending_startup_lines(d);
      auto id = capture_startup_failure(d, "shell_build", AnyError(ShellError{text}));
      report_startup_fatal_once(d, "shell_build", id);
      (void)fail_with(IoError::custom(IoErrorKind::Other, text).debug_text());
    };
    step.exit_code = 1;
    return step;
  }
  // Failing to commit the diagnostics does not stop the start; it is only told on standard error.
  if (auto committed = commit_startup_diagnostics(d); !committed) {
    std::fprintf(stderr, "failed to commit startup diagnostics log at %s: %s\n", d.startup_log_path().c_str(),
                 committed.error().display().c_str());
  }
  return StepOutcome::ok();
}

// The web-view data folders. A failure has no begin record of its own: it is
// written by hand.
StepOutcome App::check_webview_data() {
  StartupDiagnostics& d = *diagnostics_;
  const std::filesystem::path local_data = local_data_folder();
  std::vector<std::filesystem::path> candidates;
  if (!local_data.empty()) candidates.push_back(local_data);
  candidates.push_back(local_data / "webview");
  if (const char* env = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); env && *env) candidates.emplace_back(env);
  // An empty base would make the entry above the relative path "webview". The whole list is
  // therefore dropped, including the folder named by the environment variable. With a base of
  // /home/u/data, the list holds that folder and /home/u/data/webview.
  if (local_data.empty()) candidates.clear();
  auto checked = check_webview_data_directories(candidates);
  if (checked) return StepOutcome::ok();
  log_startup_step_failed(d, "webview_data_directory", checked.error().display(), true);
  const AppError error = webview_data_unavailable_error(checked.error());
  show_startup_error_dialog("Voxmerin: ошибка запуска", error, build_startup_memory_report(d));
  // fail_with() prints the debug text and returns 1, which becomes the exit code of the step.
  return StepOutcome::exit(fail_with(checked.error().debug_text()));
}

// The event loop: the set-up runs at its first turn; the ready continuation
// writes the phase's ok record.
StepOutcome App::run_event_loop() {
  StartupDiagnostics& d = *diagnostics_;
  impl_->surface = std::make_unique<AppUiSurface>(*this);
  // The control socket is optional: a failure to start is recorded and the loop still runs.
  auto control = ControlSocket::start_from_environment(*shell_);
  if (control) impl_->control = std::move(*control);
  if (!control) write_startup_event(d, AppLogLevel::error, "control_socket_failed", control.error());
  // The first callback tells the dialog code whether the task was queued. Outside the loop it
  // answers false, because nothing would run a posted task and a caller waiting for it could hang.
  set_native_dialog_host(NativeDialogHost{[this](std::function<void()> task) {
                                            if (!impl_->surface->loop_running) return false;
                                            shell_->post(std::move(task));
                                            return true;
                                          },
                                          [this] { return shell_->on_main_thread(); },
                                          [this](std::string_view code, std::string_view text) {
                                            // Dialog reports are written only once the application
                                            // state exists.
                                            if (app_state()) (void)report_operation_message(log_, code, text);
                                          }});
  // GLib delivers these signals as ordinary events of the main loop, not in signal-handler
  // context, so request_exit() may take locks and allocate memory. Returning G_SOURCE_CONTINUE
  // keeps the source installed, so the id stays valid for the destructor to remove.
  for (int i = 0; i < 2; ++i) {
    impl_->signal_sources[i] = g_unix_signal_add(
        i == 0 ? SIGTERM : SIGINT,
        +[](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Set before the loop is entered, because the set-up inside its first turn may already need to
  // open a dialog.
  impl_->surface->loop_running = true;
  (void)guard_event_loop_phase(d, "event_loop_enter", [&] {
    // The ready handler is called even when the set-up recorded a failure, and in that case no
    // ready context has been stored. It is skipped only when the set-up throws.
    return shell_->run([this](Shell&) {
      setup_application();
      handle_ready_event();
    });
  });
  // The flag goes down first, so that a dialog request arriving before the host is cleared is
  // refused instead of being posted to a finished loop.
  impl_->surface->loop_running = false;
  clear_native_dialog_host();
  // No exit code is set here, so run_sequence() goes on to read the set-up failure and stop the
  // components.
  return StepOutcome::open();
}

int App::run_sequence() {
  // Start visibility, start-up diagnostics and "process_entry".
  visible_start_ = read_start_visibility(options_.args);
  StartupDiagnosticsOptions diagnostics_options;
  diagnostics_options.webview_version = webkit_version_state;
  diagnostics_ = create_startup_diagnostics(kAppIdentifier, diagnostics_options);
  StartupDiagnostics& d = *diagnostics_;
  log_process_entry(d);
  // Error reporting, kept until the sequence returns; the start-up panic hook
  // (the native dialog is the GTK one); a reporting set-up that did not start.
  impl_->monitoring = std::make_unique<MonitoringSetup>(init_crash_reporting(kAppIdentifier));
  // The presenter is installed before the panic hook, so that the hook has a way to show its
  // dialog from the start.
  install_native_error_dialog_presenter();
  install_startup_panic_hook(diagnostics_);
  // Crash reporting that did not start is recorded as an error, but the program goes on without
  // it.
  if (impl_->monitoring->message) {
    write_startup_event(d, AppLogLevel::error, "sentry_init_disabled", *impl_->monitoring->message);
  }
  if (auto handoff_dir = admin_handoff_directory()) impl_->handoff_directory = *handoff_dir;

  // The order carries data: the early settings feed the context, the context feeds the shell, and
  // the event loop needs the shell. The restart attempt comes first so that a process which hands
  // over does no further work.
  const StartupStep steps[] = {
      {"early_admin_restart", StepRecord::step,
       [this] { return admin_restart_outcome(early_admin_restart(visible_start_), true); }},
      {"early_process_settings", StepRecord::step, [this] { return load_early_process_settings(); }},
      {"context_prepare", StepRecord::phase, [this] { return prepare_context(); }},
      {"shell_build", StepRecord::phase, [this] { return build_shell(); }},
      {"webview_data_directory", StepRecord::none, [this] { return check_webview_data(); }},
      {"event_loop_enter", StepRecord::phase, [this] { return run_event_loop(); }},
  };
  const StepOutcome ended = run_startup_steps(d, steps);
  // A step that ended the run with an exit code leaves here, before any call to stop_components().
  if (ended.exit_code) return *ended.exit_code;

  // After the loop.
  std::optional<SetupFailure> failure;
  {
    // The failure is copied under the lock, so the stopping and reporting below run without
    // holding it.
    std::lock_guard lock(impl_->cells_mutex);
    failure = impl_->failure;
  }
  int code = 0;
  if (failure) {
    // After a failed set-up the shutdown stage has not necessarily run. It is run here only if
    // there is a state to stop and no stop was requested before, which keeps it from running
    // twice.
    if (app_state() && !program_stop().is_requested()) stop_components(StopStage::shutdown, false);
    // With reporting off, as after an aborted hand-off, the code stays 0 and nothing is printed.
    if (failure->report) {
      report_startup_fatal_once(d, "setup", failure->event_id);
      code = fail_with(IoError::custom(IoErrorKind::Other, failure->message).debug_text());
    }
  }
  stop_components(StopStage::after_loop, false);
  return code;
}

// ---- the set-up callback ----------------------------------------------------------------------

void App::fail_setup(const StepError& error, bool exit_loop) {
  StartupDiagnostics& d = *diagnostics_;
  log_setup_failed(d, error.text);
  SetupFailure failure;
  failure.message = error.text;
  // The cases are tried in order. An aborted hand-off is not reported, an application error keeps
  // its own event id, and another known error is captured now to get one. A step error with
  // neither has only its message.
  if (impl_->handoff_abort) {
    failure.report = false;
  } else if (error.app_error) {
    failure.event_id = error.app_error->eventId;
  } else if (error.error) {
    failure.event_id = capture_startup_failure_shared(d, *error.error);
  }
  {
    std::lock_guard lock(impl_->cells_mutex);
    // The first failure wins: a later one is often only a consequence and must not replace the
    // cause.
    if (!impl_->failure) impl_->failure = failure;
  }
  // The set-up callback passes false for exit_loop, so it only records the failure and leaves the
  // loop running at this point.
  if (exit_loop && shell_) shell_->exit(failure.report ? 1 : 0);
}

StepOutcome App::open_application_log() {
  StartupDiagnostics& d = *diagnostics_;
  if (!d.startup_log_path().has_parent_path()) {
    return StepOutcome::unrecorded_failure(StepError::other("startup log has no directory"));
  }
  // From this assignment on, the core services find a writer and stop discarding their records.
  // The session id is shared with the start-up diagnostics, which ties the two logs together.
  log_ = open_app_log(d.app_log_folder(), d.app_log_fallback_folder(), {d.session_id(), build_version()});
  log_app_session_started(d, log_);
  return StepOutcome::ok();
}

StepOutcome App::load_data_store(std::optional<DesktopDataLoad>& loaded) {
  DesktopDataLoadOptions load;
  load.io.protector = std::shared_ptr<const UserDataProtector>(make_sodium_user_data_protector(local_data_folder()));
  // The callback holds its own copy of the log handle, so it does not depend on this App while the
  // load runs.
  load.io.log = [log = log_](const DesktopDataLogEvent& e) {
    auto ts = app_log_time_ms_now(log);
    if (!ts) return;
    LogFields fields;
    for (const auto& [k, v] : e.fields) fields.emplace(k, json::Value(v));
    const AppLogLevel level = e.level == DesktopDataLogEvent::Level::error     ? AppLogLevel::error
                              : e.level == DesktopDataLogEvent::Level::warning ? AppLogLevel::warning
                                                                               : AppLogLevel::info;
    (void)write_app_log_record(log, *ts, level, e.event, e.message,
                               fields.empty() ? std::nullopt : std::optional<LogFields>(std::move(fields)));
  };
  // The early load of this start has dealt with the earlier installation
  // (a failed import is tried again by the next start, not by this load).
  auto result = desktop_data_store_load(impl_->data_folder, std::move(load));
  // The error is given twice: as text for the step's record, and as a typed error that
  // fail_setup() can capture.
  if (!result) return StepOutcome::fatal_failure(result.error().display(), StepError::of(result.error()));
  loaded = std::move(*result);
  return StepOutcome::ok();
}

void App::setup_application() {
  StartupDiagnostics& d = *diagnostics_;
  try {
    log_setup_begin(d);
    // The steps below share these two locals by reference, which works because run_startup_steps()
    // runs them before this method returns.
    std::optional<DesktopDataLoad> loaded;
    std::optional<std::string> autostart_error;
    // Used at three points in the list, so that an abort by the other side is noticed between
    // longer pieces of work and not only at the start.
    auto handoff_check = [this] {
      return handoff_abort_step(options_.args, impl_->handoff_directory, impl_->handoff_abort);
    };
    const StartupStep steps[] = {
        {"handoff_abort", StepRecord::none, handoff_check},
        {"jsonl_logger_init", StepRecord::step, [this] { return open_application_log(); }},
        {"cleanup_stale_live_spills", StepRecord::step,
         [this] {
           // Cleaning up old recordings is a convenience: a failure is logged and the start goes
           // on. The follow-up copies the text because it runs after this lambda has returned.
           auto removed = cleanup_stale_live_spills(system_temp_folder());
           if (removed) {
             (void)log_info_event(log_, "stale_live_spills_cleaned", "removed_directories=" + std::to_string(*removed));
             return StepOutcome::ok();
           }
           const std::string text = format_audio_input_error(removed.error());
           return StepOutcome::soft_failure(text, [this, text] {
             log_error_event_with_report_id(log_, "stale_live_spill_cleanup_failed", text, std::nullopt);
           });
         }},
        {"validate_runtime_layout", StepRecord::step,
         [this] {
           // A returned text means that files are missing, and an empty optional means that the
           // layout is complete. Missing files are logged but do not stop the start.
           const std::optional<std::string> layout = validate_runtime_layout_in(current_executable().parent_path());
           if (!layout) return StepOutcome::ok();
           return StepOutcome::soft_failure(*layout, [this, text = *layout] {
             log_error_event_with_report_id(log_, "runtime_layout_invalid", text, std::nullopt);
           });
         }},
        {"model_runner_start", StepRecord::step,
         [this] {
           auto runner = start_app_model_runner_worker(*this);
           if (!runner) return StepOutcome::fatal_failure(runner.error(), StepError::other(runner.error()));
           impl_->model_runner = *runner;
           return StepOutcome::ok();
         }},
        {"handoff_abort", StepRecord::none, handoff_check},
        {"application_data_folder", StepRecord::none,
         [this] {
           if (!impl_->data_folder.empty()) return StepOutcome::ok();
           return StepOutcome::unrecorded_failure(StepError::other("application data folder is unavailable"));
         }},
        {"audio_level_profile_store_init", StepRecord::step,
         [this] {
           std::error_code ec;
           // Whatever its name suggests, this step only creates the data folder, with its parents.
           // It must come before the data store is loaded. A folder that already exists is not an
           // error.
           std::filesystem::create_directories(impl_->data_folder, ec);
           if (!ec) return StepOutcome::ok();
           const IoError io = IoError::from_errno(ec.value());
           return StepOutcome::fatal_failure(io.display(), StepError::of(io));
         }},
        {"desktop_data_store_init", StepRecord::step, [this, &loaded] { return load_data_store(loaded); }},
        {"managed_data_states", StepRecord::none,
         [this, &loaded] {
           // The loaded value is read without a check, so this step must stay after
           // "desktop_data_store_init", whose failure ends the list. Filling the holder also makes
           // the store reachable for the commands registered in build_shell().
           if (!impl_->stores->fill(loaded->store)) {
             return StepOutcome::unrecorded_failure(StepError::other("desktop data state is already managed"));
           }
           if (!registry().manage(std::make_shared<desktop_commands::HotkeyCaptureState>())) {
             return StepOutcome::unrecorded_failure(StepError::other("hotkey capture state is already managed"));
           }
           return StepOutcome::ok();
         }},
        {"legacy_microphone_reconcile", StepRecord::step, [this] { return reconcile_legacy_microphone(); }},
        // The legacy transition with the autostart reconciliation (its own steps).
        {"legacy_transition", StepRecord::none,
         [this, &autostart_error] {
           // An autostart error does not fail this step; its text is kept for "startup_notices" to
           // show.
           autostart_error = run_legacy_transition(impl_->early.legacy_import_status);
           return StepOutcome::ok();
         }},
        {"startup_notices", StepRecord::none,
         [this, &loaded, &autostart_error] {
           // At most one recovery notice is added. The early load has priority, since it read the
           // data first and a repair there may leave nothing for the second load to find.
           if (impl_->early.data_recovery) {
             impl_->notices.emplace_back(std::in_place_type<NoticeDesktopDataRecovered>, *impl_->early.data_recovery);
           } else if (loaded->recovery) {
             impl_->notices.emplace_back(std::in_place_type<NoticeDesktopDataRecovered>, *loaded->recovery);
           }
           if (autostart_error) {
             impl_->notices.emplace_back(std::in_place_type<NoticeAutolaunchReconciliationFailed>, *autostart_error);
           }
           if (impl_->early.legacy_notice) {
             impl_->notices.emplace_back(NoticeLegacyMigration{*impl_->early.legacy_notice});
           }
           return StepOutcome::ok();
         }},
        {"handoff_abort", StepRecord::none, handoff_check},
        {"update_service", StepRecord::none,
         [this] {
           const std::filesystem::path local_data = local_data_folder();
           if (local_data.empty()) {
             return StepOutcome::unrecorded_failure(StepError::other("local application data folder is unavailable"));
           }
           auto update = make_app_update_service(*this, local_data / "app-update");
           if (!update) return StepOutcome::unrecorded_failure(StepError::other(update.error()));
           impl_->update_service = *update;
           // The service is kept in the App as well as in the registry; a second registration
           // counts as a failure.
           if (!registry().manage(impl_->update_service)) {
             return StepOutcome::unrecorded_failure(StepError::other("app update state is already managed"));
           }
           return StepOutcome::ok();
         }},
        {"setup_tray", StepRecord::step,
         [this] {
           auto tray = setup_tray();
           if (!tray) return StepOutcome::fatal_failure(tray.error(), StepError::other(tray.error()));
           return StepOutcome::ok();
         }},
        {"setup_file_processing_worker", StepRecord::step,
         [this] {
           const std::shared_ptr<AppState> state = app_state();
           auto files = start_app_file_processing_worker(*this, state);
           if (!files) return StepOutcome::fatal_failure(files.error(), StepError::other(files.error()));
           // The worker is installed before it is woken, because the wake-up goes through the same
           // set of workers. A failed wake-up ends the set-up.
           state->workers().install_file_processing_worker(*files);
           if (auto woken = state->workers().notify_file_processing_worker(); !woken) {
             const std::string text = woken.error().display();
             return StepOutcome::fatal_failure(text, StepError::other(text));
           }
           return StepOutcome::ok();
         }},
    };
    const StepOutcome ended = run_startup_steps(d, steps);
    // Returning here leaves the ready context unset. The loop is not asked to exit; run_sequence()
    // reads the recorded failure after the loop.
    if (ended.error) return fail_setup(*ended.error, false);

    // The ready context is stored under the lock as the very last act, so its presence means that
    // the whole list succeeded. The notices are moved, so the App's own list is not to be read for
    // them afterwards.
    std::lock_guard lock(impl_->cells_mutex);
    impl_->ready = SetupReadyContext{std::move(impl_->notices), impl_->model_runner, log_,
                                     impl_->admin_restart_declined, visible_start_};
  } catch (...) {
    // The panic is recorded while the diagnostics are at hand and then passed on unchanged, so the
    // guard around the event loop still sees it.
    record_setup_panic(d);
    throw;
  }
}

}  // namespace voxmerin::app_core
