#include "app_impl.hpp"
#include "voxmerin/app_core/update_service.hpp"
#include "voxmerin/app_core/windows_wiring.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <webkit2/webkit2.h>

#include "voxmerin/app_core/basic_runtimes.hpp"
#include "voxmerin/app_core/core_commands.hpp"
#include "voxmerin/app_core/desktop_shutdown.hpp"
#include "voxmerin/app_core/frontend_events.hpp"
#include "voxmerin/app_core/managed_state.hpp"
#include "voxmerin/app_core/native_error_dialog.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/app_core/windows_wiring.hpp"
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

VersionState webkit_version_state() {
  VersionState v;
  v.components = std::vector<std::uint32_t>{webkit_get_major_version(), webkit_get_minor_version(),
                                            webkit_get_micro_version()};
  v.reason = MetadataState::Available;
  return v;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path system_temp_folder() {
  auto temp = user_temp_folder();
  if (temp) return *temp;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace

namespace {

// The core services every runtime is handed, over the App.
class AppCoreServices final : public CoreServices {
 public:
  explicit AppCoreServices(App& app) : app_(app) {}
  void log(AppLogLevel level, std::string_view event, std::string_view message,
           std::optional<LogFields> fields) override {
    if (!app_.log().writer) return;  // before the application log opens
    auto ts = app_log_time_ms_now(app_.log());
    if (ts) (void)write_app_log_record(app_.log(), *ts, level, event, message, fields);
  }
  std::optional<std::string> report_failure(std::string_view operation, std::string_view detail) override {
    if (!app_.log().writer) return std::nullopt;
    return report_operation_message(app_.log(), operation, detail);
  }
  void log_app_error(std::string_view event, std::string_view detail, const AppError& error) override {
    if (app_.log().writer) log_error_event_with_report_id(app_.log(), event, detail, error.eventId);
  }
  void notify_error(const AppError& error) override {
    if (auto state = app_.app_state()) state->show_error_notification(error);
  }
  Result<void, std::string> post_to_main_thread(std::function<void()> task) override {
    return app_.post_to_main(std::move(task));
  }
  Result<void, std::string> emit_ui_event(std::string_view event, json::Value payload) override {
    if (!app_.shell()) return Err(std::string(kShellSendToWebviewFailed));
    auto text = json::to_compact(payload);
    if (!text || !app_.shell()->emit(std::string(event), *text)) return Err(std::string(kShellSendToWebviewFailed));
    return Ok{};
  }
  bool shutting_down() const override {
    auto state = app_.app_state();
    return state && state->shutdown_requested.load();
  }

 private:
  App& app_;
};

}  // namespace

App::App(AppOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (options_.args.empty()) options_.args.push_back("Voxmerin");
  impl_->core = std::make_shared<AppCoreServices>(*this);
}

const std::shared_ptr<CoreServices>& App::core_services() const { return impl_->core; }

App::~App() {
  for (guint source : impl_->signal_sources) {
    if (source) g_source_remove(source);
  }
}

StateRegistry& App::registry() {
  if (!shell_) panic("the shell does not exist yet");
  return shell_->state();
}

std::shared_ptr<AppState> App::app_state() { return shell_ ? shell_->state().get<AppState>() : nullptr; }
std::shared_ptr<DesktopDataStore> App::data_store() {
  return shell_ ? shell_->state().get<DesktopDataStore>() : nullptr;
}
platform::Autostart* App::autostart() { return impl_->autostart.get(); }

// ---- the run sequence ------------------------------------------------------------------------

int App::run() {
  const int code = run_sequence();
  if (impl_->restart_as_admin && code == 0) {
    // The new process starts once this one has let go of the single-instance
    // lock; the hand-off token of this process is not passed on.
    std::vector<std::string> args(options_.args.begin() + 1, options_.args.end());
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

int App::run_sequence() {
  StartupDiagnostics* d_raw = nullptr;
  // 1. Start visibility.
  visible_start_ = read_start_visibility(options_.args);
  // 2. Start-up diagnostics and "process_entry".
  StartupDiagnosticsOptions diagnostics_options;
  diagnostics_options.webview_version = webkit_version_state;
  diagnostics_ = create_startup_diagnostics(kAppIdentifier, diagnostics_options);
  d_raw = diagnostics_.get();
  StartupDiagnostics& d = *d_raw;
  log_process_entry(d);
  // 3. Error reporting, kept until the sequence returns.
  impl_->monitoring = std::make_unique<MonitoringSetup>(init_crash_reporting(kAppIdentifier));
  // 4. The start-up panic hook (the native dialog is the GTK one).
  install_native_error_dialog_presenter();
  install_startup_panic_hook(diagnostics_);
  // 5. A reporting set-up that did not start is recorded.
  if (impl_->monitoring->message) {
    write_startup_event(d, AppLogLevel::error, "sentry_init_disabled", *impl_->monitoring->message);
  }

  // The decision on an administrator restart outcome: false to go on.
  bool settings_restart_allowed = true;
  std::optional<int> decided;
  auto apply_decision = [&](const AdminRestartOutcome& outcome, bool first) -> bool {
    if (std::holds_alternative<HandedOff>(outcome)) {
      decided = 0;
      return true;
    }
    if (auto* blocked = std::get_if<AdminRestartBlocked>(&outcome)) {
      flush_pending_startup_lines(d);
      auto id = capture_startup_failure(d, "admin_restart_handoff_blocked", AnyError(blocked->error));
      report_startup_fatal_once(d, "admin_restart_handoff_blocked", id);
      decided = fail_with(admin_restart_error_debug(blocked->error));
      return true;
    }
    if (auto* failed = std::get_if<AdminRestartFailed>(&outcome)) {
      if (first) settings_restart_allowed = false;
      if (failed->error.which == AdminRestartError::Case::UacCancelled) {
        impl_->admin_restart_declined = true;
      } else {
        impl_->notices.push_back(NoticeAdminRestartFailed{failed->error});
      }
    }
    return false;
  };
  auto log_admin_step = [&](std::string_view step, const AdminRestartOutcome& outcome) {
    if (auto* failed = std::get_if<AdminRestartFailed>(&outcome)) {
      log_startup_step_failed(d, step, admin_restart_error_text(failed->error), false);
    } else if (auto* blocked = std::get_if<AdminRestartBlocked>(&outcome)) {
      log_startup_step_failed(d, step, admin_restart_error_text(blocked->error), false);
    } else {
      log_startup_step_ok(d, step);
    }
  };

  // 6. "early_admin_restart".
  auto handoff_dir = admin_handoff_directory();
  if (handoff_dir) impl_->handoff_directory = *handoff_dir;
  log_startup_step_begin(d, "early_admin_restart");
  const AdminRestartOutcome first = early_admin_restart(visible_start_);
  log_admin_step("early_admin_restart", first);
  if (apply_decision(first, true)) return *decided;

  // 7. "early_process_settings".
  log_startup_step_begin(d, "early_process_settings");
  EarlyProcessSettingsOptions early_options;
  impl_->data_folder = desktop_data_folder();
  early_options.data_folder = impl_->data_folder;
  early_options.load.io.protector = std::shared_ptr<const UserDataProtector>(
      make_sodium_user_data_protector(local_data_folder()));
  early_options.load.legacy_settings_file = legacy_settings_file();
  auto early = early_process_settings(visible_start_, settings_restart_allowed, std::move(early_options));
  if (!early) {
    log_startup_step_failed(d, "early_process_settings", early.error().display(), true);
    flush_pending_startup_lines(d);
    auto id = capture_startup_failure(d, "desktop_data_load_failed", AnyError(early.error()));
    report_startup_fatal_once(d, "early_process_settings", id);
    return fail_with("IoError { kind: " + std::string(io_error_kind_name(early.error().kind)) + ", message: \"" +
                     early.error().message + "\" }");
  }
  log_admin_step("early_process_settings", early->admin_restart);
  if (apply_decision(early->admin_restart, false)) return *decided;
  impl_->early = std::move(*early);

  // 8. "context_prepare": the generated context on a thread with an 8 MiB stack.
  log_startup_phase_begin(d, "context_prepare");
  std::optional<AppContext> context;
  bool context_panicked = false;
  guard_context_prepare_phase(d, "context_prepare", [&] {
    auto thread = NamedThread::spawn(
        "generated context creation",
        [&] { context = options_.build_context ? options_.build_context() : AppContext{}; },
        ThreadOptions{8u * 1024u * 1024u});
    if (!thread) panic("unable to create thread with 8MiB stack: " + thread.error());
    context_panicked = thread->join().outcome == JoinOutcome::panicked;
  });
  if (context_panicked || !context) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    return 101;
  }
  impl_->context = std::move(*context);
  for (WindowConfig& window : impl_->context.windows) {
    window.hardware_acceleration = impl_->early.hardware_acceleration;
  }
  log_startup_phase_ok(d, "context_prepare");

  // 10.5 The updater facility: its failure ends the start at once.
  if (options_.factories.updater_plugin) {
    if (auto updater = options_.factories.updater_plugin(); !updater) {
      flush_pending_startup_lines(d);
      return fail_with("Custom { kind: Other, error: \"" + updater.error() + "\" }");
    }
  }

  // 11. "shell_build": single instance, shell, managed states, dispatcher, handlers.
  log_startup_phase_begin(d, "shell_build");
  const std::filesystem::path local_data = local_data_folder();
  std::optional<std::string> build_error;
  bool forwarded = false;
  guard_app_build_phase(d, "shell_build", [&] {
    auto folder = platform::default_single_instance_folder();
    if (!folder) {
      build_error = "single instance: " + folder.error();
      return;
    }
    impl_->single_instance = platform::make_linux_single_instance(kAppIdentifier, *folder);
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::vector<std::string> passed(options_.args.begin() + 1, options_.args.end());
    // A second start may arrive long before the loop runs: it is noted at once
    // (the notice is owed until the start-up is ready); once ready, the notice
    // is shown from the main thread.
    auto role = impl_->single_instance->acquire(passed, cwd, [this](platform::SecondStart) { handle_second_instance(); });
    if (!role) {
      build_error = "single instance: " + role.error();
      return;
    }
    if (*role == platform::SingleInstanceRole::forwarded) {
      forwarded = true;
      return;
    }
    ShellOptions shell_options;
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
    impl_->error_details = std::make_shared<ErrorDetailsQueue>(ErrorDetailsWindows{
        [this]() -> Result<void, std::string> {
          if (!windows_) return Err(std::string("main window is unavailable"));
          return windows_->show_main_window();
        },
        [this] {
          if (!windows_) return false;
          auto visible = windows_->main_window_visible();
          return visible && *visible;
        },
        [this] {
          if (shell_) (void)shell_->emit_to("main", events::error_details_requested, "null");
        },
        [](const AppError& error, const ErrorDetails& details) {
          spawn_native_error_dialog(kErrorDetailsDialogTitle, error,
                                    ErrorDialogDetails{details.httpStatus, details.responseText});
        }});
    if (auto watcher = impl_->error_details->start_watcher(); !watcher) {
      build_error = watcher.error();
      return;
    }
    (void)states.manage(impl_->error_details);
    // The autostart entry is the Run value of the (emulated) registry, which
    // the earlier installation's hand-over verifies, mirrored to XDG.
    impl_->legacy_registry = platform::make_linux_registry();
    const platform::AutostartEntry entry = desktop_autostart_entry(current_executable());
    impl_->autostart = platform::make_run_key_autostart(impl_->legacy_registry, platform::make_linux_autostart(entry),
                                                        entry.program, entry.args);
    dispatcher_ = std::make_unique<CommandDispatcher>(
        states, shell_.get(), [this](std::function<void()> task) { return shell_->spawn_blocking(std::move(task)); });
    register_core_commands(*dispatcher_);
    register_update_commands(*dispatcher_);
    register_window_commands(*dispatcher_);
    register_legacy_folder_commands(*dispatcher_, *this);
    if (options_.factories.register_commands) options_.factories.register_commands(*this, *dispatcher_);
    shell_->set_invoke_handler([this](Invocation& call) { return dispatcher_->dispatch(call); });
    shell_->set_window_event_handler([this](const std::string& label, WindowEventKind kind) {
      return handle_main_window_event(label, static_cast<int>(kind));
    });
  });
  if (forwarded) return 0;
  if (build_error) {
    log_startup_phase_failed(d, "shell_build", *build_error, true);
    flush_pending_startup_lines(d);
    if (impl_->handoff_abort) return 0;
    auto id = capture_startup_failure(d, "shell_build", AnyError(ShellError{*build_error}));
    report_startup_fatal_once(d, "shell_build", id);
    return fail_with("Custom { kind: Other, error: \"" + *build_error + "\" }");
  }
  if (auto committed = commit_startup_diagnostics(d); !committed) {
    std::fprintf(stderr, "failed to commit startup diagnostics log at %s: %s\n", d.startup_log_path().c_str(),
                 committed.error().display().c_str());
  }
  log_startup_phase_ok(d, "shell_build");

  // 12. The web-view data folders.
  std::vector<std::filesystem::path> candidates;
  if (!local_data.empty()) candidates.push_back(local_data);
  candidates.push_back(local_data / "webview");
  if (const char* env = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); env && *env) candidates.emplace_back(env);
  if (local_data.empty()) candidates.clear();
  if (auto checked = check_webview_data_directories(candidates); !checked) {
    log_startup_step_failed(d, "webview_data_directory", checked.error().display(), true);
    const AppError error = webview_data_unavailable_error(checked.error());
    show_startup_error_dialog("Voxmerin: ошибка запуска", error, build_startup_memory_report(d));
    return fail_with("Os { code: " + std::to_string(checked.error().os_code.value_or(0)) + ", kind: " +
                     std::string(io_error_kind_name(checked.error().kind)) + ", message: \"" +
                     checked.error().message + "\" }");
  }

  // 13. "event_loop_enter": the set-up runs at the loop's first turn.
  log_startup_phase_begin(d, "event_loop_enter");
  impl_->surface = std::make_unique<AppUiSurface>(*this);
  auto control = ControlSocket::start_from_environment(*shell_);
  if (control) impl_->control = std::move(*control);
  if (!control) write_startup_event(d, AppLogLevel::error, "control_socket_failed", control.error());
  set_native_dialog_host(NativeDialogHost{
      [this](std::function<void()> task) {
        if (!impl_->surface->loop_running) return false;
        shell_->post(std::move(task));
        return true;
      },
      [this] { return shell_->on_main_thread(); },
      [this](std::string_view code, std::string_view text) {
        if (app_state()) (void)report_operation_message(log_, code, text);
      }});
  for (int i = 0; i < 2; ++i) {
    impl_->signal_sources[i] = g_unix_signal_add(
        i == 0 ? SIGTERM : SIGINT,
        +[](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  impl_->surface->loop_running = true;
  const int loop_code = guard_event_loop_phase(d, "event_loop_enter", [&] {
    return shell_->run([this](Shell&) {
      setup_application();
      handle_ready_event();
    });
  });
  (void)loop_code;
  impl_->surface->loop_running = false;
  clear_native_dialog_host();

  // 14. After the loop.
  std::optional<SetupFailure> failure;
  {
    std::lock_guard lock(impl_->cells_mutex);
    failure = impl_->failure;
  }
  int code = 0;
  if (failure) {
    if (auto state = app_state(); state && !state->shutdown_requested) shutdown_components(false);
    if (failure->report) {
      report_startup_fatal_once(d, "setup", failure->event_id);
      code = fail_with("Custom { kind: Other, error: \"" + failure->message + "\" }");
    }
  }
  if (windows_) windows_->detach_from_shell();
  if (impl_->error_details) impl_->error_details->stop_watcher();
  if (impl_->failure_notices) {
    // Its channel closed with the model runner's shutdown.
    (void)impl_->failure_notices->join_or_detach(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                                                 [this](std::string_view name) {
                                                   log_error_event_with_report_id(log_, "thread_detached",
                                                                                  std::string(name), std::nullopt);
                                                 });
  }
  impl_->control.reset();
  return code;
}

// ---- the set-up callback ----------------------------------------------------------------------

void App::fail_setup(const StepError& error, bool exit_loop) {
  StartupDiagnostics& d = *diagnostics_;
  log_setup_failed(d, error.text);
  SetupFailure failure;
  failure.message = error.text;
  if (impl_->handoff_abort) {
    failure.report = false;
  } else if (error.app_error) {
    failure.event_id = error.app_error->eventId;
  } else if (error.error) {
    failure.event_id = capture_startup_failure_shared(d, *error.error);
  }
  {
    std::lock_guard lock(impl_->cells_mutex);
    if (!impl_->failure) impl_->failure = failure;
  }
  if (exit_loop && shell_) shell_->exit(failure.report ? 1 : 0);
}

void App::setup_application() {
  StartupDiagnostics& d = *diagnostics_;
  try {
    log_setup_begin(d);
    auto fail = [&](const StepError& e) { fail_setup(e, false); };
    if (auto e = handoff_abort_step(options_.args, impl_->handoff_directory, impl_->handoff_abort)) return fail(*e);

    // 3. The application log.
    log_startup_step_begin(d, "jsonl_logger_init");
    if (!d.startup_log_path().has_parent_path()) return fail(StepError::other("startup log has no directory"));
    log_ = open_app_log(d.app_log_folder(), d.app_log_fallback_folder(), {d.session_id(), build_version()});
    log_app_session_started(d, log_);
    log_startup_step_ok(d, "jsonl_logger_init");

    // 4. Leftover recording spills.
    log_startup_step_begin(d, "cleanup_stale_live_spills");
    if (auto removed = cleanup_stale_live_spills(system_temp_folder()); removed) {
      (void)log_info_event(log_, "stale_live_spills_cleaned", "removed_directories=" + std::to_string(*removed));
      log_startup_step_ok(d, "cleanup_stale_live_spills");
    } else {
      const std::string text = format_audio_input_error(removed.error());
      log_startup_step_failed(d, "cleanup_stale_live_spills", text, false);
      log_error_event_with_report_id(log_, "stale_live_spill_cleanup_failed", text, std::nullopt);
    }

    // 5. The runtime files beside the program.
    log_startup_step_begin(d, "validate_runtime_layout");
    const std::optional<std::string> layout = options_.factories.validate_runtime_layout
                                                  ? options_.factories.validate_runtime_layout()
                                                  : validate_runtime_layout_in(current_executable().parent_path());
    if (layout) {
      log_startup_step_failed(d, "validate_runtime_layout", *layout, false);
      log_error_event_with_report_id(log_, "runtime_layout_invalid", *layout, std::nullopt);
    } else {
      log_startup_step_ok(d, "validate_runtime_layout");
    }

    // 6. The model runner worker.
    log_startup_step_begin(d, "model_runner_start");
    auto runner = options_.factories.model_runner(*this);
    if (!runner) {
      return fail(fatal_step_failure(d, "model_runner_start", runner.error()));
    }
    impl_->model_runner = *runner;
    log_startup_step_ok(d, "model_runner_start");

    if (auto e = handoff_abort_step(options_.args, impl_->handoff_directory, impl_->handoff_abort)) return fail(*e);

    // 8. The application data folder.
    if (impl_->data_folder.empty()) return fail(StepError::other("application data folder is unavailable"));

    // 9. The audio level profile store.
    log_startup_step_begin(d, "audio_level_profile_store_init");
    std::error_code ec;
    std::filesystem::create_directories(impl_->data_folder, ec);
    if (ec) {
      const IoError io = IoError::from_errno(ec.value());
      log_startup_step_failed(d, "audio_level_profile_store_init", io.display(), true);
      return fail(StepError::of(io));
    }
    log_startup_step_ok(d, "audio_level_profile_store_init");

    // 10. The data store.
    log_startup_step_begin(d, "desktop_data_store_init");
    DesktopDataLoadOptions load;
    load.io.protector = std::shared_ptr<const UserDataProtector>(make_sodium_user_data_protector(local_data_folder()));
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
    auto loaded = desktop_data_store_load(impl_->data_folder, std::move(load));
    if (!loaded) {
      log_startup_step_failed(d, "desktop_data_store_init", loaded.error().display(), true);
      return fail(StepError::of(loaded.error()));
    }
    log_startup_step_ok(d, "desktop_data_store_init");
    if (!registry().manage(loaded->store)) return fail(StepError::other("desktop data state is already managed"));
    if (!registry().manage(std::make_shared<HotkeyCaptureState>())) {
      return fail(StepError::other("hotkey capture state is already managed"));
    }
    reconcile_legacy_microphone();

    // 11. The legacy transition with the autostart reconciliation.
    const std::optional<std::string> autostart_error = run_legacy_transition(impl_->early.legacy_import_status);

    // 12. Notices.
    if (impl_->early.data_recovery) {
      impl_->notices.push_back(NoticeDesktopDataRecovered{*impl_->early.data_recovery});
    } else if (loaded->recovery) {
      impl_->notices.push_back(NoticeDesktopDataRecovered{*loaded->recovery});
    }
    if (autostart_error) impl_->notices.push_back(NoticeAutolaunchReconciliationFailed{*autostart_error});
    if (impl_->early.legacy_import_failure) {
      impl_->notices.push_back(NoticeLegacySettingsImportFailed{*impl_->early.legacy_import_failure});
    }

    // 13. Hand-off abort guard.
    if (auto e = handoff_abort_step(options_.args, impl_->handoff_directory, impl_->handoff_abort)) return fail(*e);

    // 14. The update service.
    const std::filesystem::path local_data = local_data_folder();
    if (local_data.empty()) return fail(StepError::other("local application data folder is unavailable"));
    auto update = options_.factories.update_service(*this, local_data / "app-update");
    if (!update) return fail(StepError::other(update.error()));
    impl_->update_service = *update;
    if (!registry().manage(impl_->update_service)) return fail(StepError::other("app update state is already managed"));

    // 15. "setup_tray": the tray and AppState.
    log_startup_step_begin(d, "setup_tray");
    if (auto tray = setup_tray(*loaded->store); !tray) {
      return fail(fatal_step_failure(d, "setup_tray", tray.error()));
    }
    log_startup_step_ok(d, "setup_tray");

    // 16. "setup_file_processing_worker".
    log_startup_step_begin(d, "setup_file_processing_worker");
    auto files = options_.factories.file_processing_worker(*this);
    if (!files) {
      return fail(fatal_step_failure(d, "setup_file_processing_worker", files.error()));
    }
    app_state()->install_file_processing_worker(*files);
    if (auto woken = app_state()->notify_file_processing_worker(); !woken) {
      return fail(fatal_step_failure(d, "setup_file_processing_worker", woken.error()));
    }
    log_startup_step_ok(d, "setup_file_processing_worker");

    // 17. Ready.
    std::lock_guard lock(impl_->cells_mutex);
    impl_->ready = SetupReadyContext{std::move(impl_->notices), impl_->model_runner, log_,
                                     impl_->admin_restart_declined, visible_start_};
  } catch (...) {
    record_setup_panic(d);
    throw;
  }
}

}  // namespace voxmerin::app_core
