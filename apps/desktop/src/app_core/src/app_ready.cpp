// The App's work after the set-up: the ready event and its continuation,
// the start-up notices, exit and restarts, the tray menu, the main window's
// close request, second starts, and the small set-up helpers.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app_impl.hpp"
#include "voxmerin/app_core/desktop_main.hpp"
#include "wiring.hpp"
#include "desktop_shutdown.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "native_error_dialog.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/common/version_info.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/diagnostics/fatal_report.hpp"
#include "voxmerin/platform/accessibility.hpp"
#include "voxmerin/platform/audio.hpp"
#include "voxmerin/text_context/helper_text_context_provider.hpp"
#include "voxmerin/text_context/text_context_helper.hpp"

namespace voxmerin::app_core {

// Fails both when the abort was requested and when the request cannot be read, so doubt counts as
// an abort. Either way `flag` is set before returning, which lets later code tell a hand-off abort
// from an ordinary failed step. Both failures use the unrecorded outcome; only a successful read
// of "no abort" yields ok and leaves the flag alone.
StepOutcome handoff_abort_step(const std::vector<std::string>& args, const std::filesystem::path& dir,
                               std::atomic<bool>& flag) {
  auto abort = read_admin_handoff_abort(args, dir);
  if (!abort) {
    flag = true;
    return StepOutcome::unrecorded_failure(StepError::admin(abort.error()));
  }
  if (*abort) {
    flag = true;
    return StepOutcome::unrecorded_failure(StepError::interrupted("administrator handoff abort was requested"));
  }
  return StepOutcome::ok();
}

// A permission denial is only logged; everything else is reported.
void report_setup_io_error(const AppLogHandle& log, std::string_view operation, const IoError& error) {
  // Any one of the three tests is enough. An error whose kind is not PermissionDenied but whose
  // os_code is 5 still takes the log-only branch, which passes no report id.
  const bool denied = error.kind == IoErrorKind::PermissionDenied || error.os_code == 5 || error.os_code == 10013;
  if (denied) {
    log_error_event_with_report_id(log, operation, error.display(), std::nullopt);
    return;
  }
  (void)report_operation_error(log, operation, AnyError(error), error.display());
}

// ---- the tray and AppState ----------------------------------------------------------------------

Result<void, std::string> App::setup_tray() {
  // The order matters: the windows, the recording runtime and the user-interface sync must exist
  // before AppStateDeps is filled from them. `impl_->surface` is dereferenced here, so it has to
  // be created before this method runs.
  windows_ = make_app_windows(*this, impl_->early.hardware_acceleration);
  recording_ = make_app_recording_runtime(*this);
  ui_sync_ = std::make_unique<DesktopUiSync>(log_, *impl_->surface);
  AppStateDeps deps;
  deps.core = core_services();
  deps.model_runner = impl_->model_runner;
  // The recording runtime may be absent; AppState then gets a null prepared microphone instead of
  // this line dereferencing a null pointer.
  deps.prepared_microphone = recording_ ? recording_->prepared_microphone() : nullptr;
  deps.windows = windows_;
  // Captures `this` and looks up `ui_sync_` on each call, so the App and its sync object must
  // outlive every request AppState can make.
  deps.request_ui_sync = [this] { ui_sync_->request(); };
  deps.program_stop = program_stop_;
  auto state = std::make_shared<AppState>(std::move(deps));
  // Registration comes before the state is published and before the tray is built. When a state is
  // already managed, this returns an error and leaves `impl_->state` as it was.
  if (!manage_command_state(*this, state)) return Err(std::string("desktop app state is already managed"));
  {
    // The lock covers only the assignment of the weak pointer. Impl holds no strong reference, so
    // once the registry lets go of the state, code that asks for it must be ready to get null.
    std::lock_guard lock(impl_->state_mutex);
    impl_->state = state;
  }
  // Built last, because a menu click leads to handle_tray_menu_event, which uses the windows, the
  // recording runtime and the managed state set up above.
  auto tray = windows_->build_tray([this](const std::string& item) { handle_tray_menu_event(item); });
  if (!tray) return Err(tray.error().display());
  return Ok{};
}

// Needs an open data store, since `*data_store()` is used without a check. A failure to list the
// devices or to save the result both end as a soft failure carrying the error text; a clean pass
// returns ok.
StepOutcome App::reconcile_legacy_microphone() {
  std::optional<std::string> error_text;
  auto devices = list_input_devices(*platform::pulse_audio_host());
  if (devices) {
    auto reconciled = desktop_data_store_reconcile_legacy_microphone(*data_store(), *devices);
    if (!reconciled) {
      report_setup_io_error(log_, "legacy_microphone_save_failed", reconciled.error());
      error_text = reconciled.error().display();
    }
  } else {
    // Failures of an expected kind skip the report, but their text is still kept, so the step ends
    // as a soft failure either way.
    if (!is_expected_audio_input_failure(devices.error().kind)) {
      (void)report_operation_error(log_, "legacy_microphone_enumeration_failed", AnyError(devices.error()),
                                   format_audio_input_error(devices.error()));
    }
    error_text = format_audio_input_error(devices.error());
  }
  if (error_text) return StepOutcome::soft_failure(*error_text);
  return StepOutcome::ok();
}

// ---- the ready event and the continuation --------------------------------------------------------

void App::handle_ready_event() {
  // Takes over what the set-up left in the two cells. A recorded failure wins over a ready context
  // and ends the shell with code 1 if it carries a report, otherwise 0. With neither present,
  // nothing happens, which also makes a repeated ready event harmless after the context has been
  // taken.
  std::optional<SetupReadyContext> context;
  {
    std::lock_guard lock(impl_->cells_mutex);
    if (impl_->failure) {
      shell_->exit(impl_->failure->report ? 1 : 0);
      return;
    }
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
    // really empties the cell. Without it a second ready event would start the widget again with a
    // hollow context.
    context = std::move(impl_->ready);
    impl_->ready.reset();
  }
  if (!context) return;
  // Opened here and closed in close_widget_step, so the recorded step spans the whole widget
  // creation up to its callback. The lock on the cells is already released at this point.
  begin_startup_step(*diagnostics_, StepRecord::step, "widget_create");
  windows_->run_widget_startup([this, ctx = std::move(*context)](core::WidgetStartupOutcome outcome) {
    finish_application_setup(ctx, std::move(outcome));
  });
}

// Each branch fills the same local variables, and the shared tail turns them into a report, a log
// entry and a notification. The defaults are openMain and Error; only the autolaunch branch
// changes them. The legacy branch hands over to its own presenter and returns early. The final
// branch uses std::get, so a new notice type needs its own branch above it, or std::get throws.
void App::present_startup_notice(const StartupNotice& notice) {
  auto state = app_state();
  if (!state) panic("AppState is not managed");
  std::string detail, operation, code, message, recovery;
  NotificationActionKind action = NotificationActionKind::openMain;
  NotificationSeverity severity = NotificationSeverity::Error;
  Diagnostic diagnostic;
  if (auto* admin = std::get_if<NoticeAdminRestartFailed>(&notice)) {
    detail = admin_restart_error_text(admin->error);
    operation = "admin_restart_handoff_failed";
    code = "admin_restart_failed";
    message = "Не удалось безопасно перезапустить Voxmerin с правами администратора.";
    recovery = "Voxmerin продолжил работу без повышенных прав.";
    diagnostic = diagnostic_from_error(operation, AnyError(admin->error));
  } else if (auto* autostart = std::get_if<NoticeAutolaunchReconciliationFailed>(&notice)) {
    detail = autostart->text;
    operation = "autolaunch_reconciliation_failed";
    code = "autolaunch_reconciliation_failed";
    message = "Не удалось применить настройку запуска Voxmerin вместе с Windows.";
    recovery = "Откройте «Настройки» и переключите «Автозагрузка» ещё раз.";
    action = NotificationActionKind::openSettings;
    severity = NotificationSeverity::Warning;
    diagnostic = diagnostic_from_message(operation, detail);
  } else if (auto* legacy = std::get_if<NoticeLegacyMigration>(&notice)) {
    return present_legacy_migration_notice(legacy->notice);
  } else {
    // The detail names the full backup path when the store is available and the bare name
    // otherwise. With a store file at /d/data and a backup called old, the text ends in
    // "backup=/d/old"; without a store it ends in "backup=old".
    const auto& recovered = std::get<NoticeDesktopDataRecovered>(notice).recovery;
    detail = "reason=" + std::string(desktop_data_recovery_reason_name(recovered.reason)) + "; backup=" +
             (data_store() ? (data_store()->path().parent_path() / recovered.backup).string() : recovered.backup);
    operation = "desktop_data_corruption_recovered";
    code = "desktop_data_recovered";
    message = "Данные Voxmerin были повреждены, поэтому приложение запустилось с настройками по умолчанию.";
    recovery = "Проверьте настройки. Если нужно восстановить данные, обратитесь в поддержку.";
    diagnostic = diagnostic_from_message(operation, detail);
  }
  // Captured before logging so that the same event id ends up in the log entry and in the error
  // shown to the user, which lets the two be matched.
  const std::optional<std::string> event_id = capture_diagnostic_event(diagnostic, ReportLevel::error);
  log_error_event_with_report_id(log_, operation, detail, event_id);
  AppError error =
      app_error_with_diagnostic(app_error_with_recovery(unexpected_app_error(code, message, event_id), recovery),
                                diagnostic_from_message(operation, detail));
  core::Notice item;
  item.message = error.message;
  item.error = std::move(error);
  item.action = NotificationAction{action, {}};
  item.display_seconds = 7;
  item.severity = severity;
  core_services()->notify(item);
}

// Body of the failure-notice thread. It blocks in receive() and ends when that returns nothing, so
// the thread's life is tied to the sending side of the channel.
void App::run_model_runner_failure_notices(Receiver<core::ModelRunnerFailure> receiver) {
  for (;;) {
    auto failure = receiver.receive();
    if (!failure) return;
    auto state = app_state();
    // Uses continue, not return: while the program stops, or once the state is gone, failures are
    // still taken from the channel but no longer shown, until the channel ends.
    if (!state || program_stop().is_requested()) continue;
    AppError error =
        app_error_with_recovery(unexpected_app_error("model_runner_unavailable",
                                                     model_runner_failure_message(failure->event), failure->event_id),
                                "Попробуйте распознавание ещё раз. Если ошибка повторится, перезапустите Voxmerin.");
    if (failure->diagnostic) error = app_error_with_diagnostic(std::move(error), *failure->diagnostic);
    core_services()->notify_error(error);
  }
}

// Turns the widget's outcome into a step outcome and closes the step opened in handle_ready_event.
// A widget that was not created is fatal. One that was created after a recovery is captured as a
// diagnostic event, yet the step still counts as ok.
StepOutcome App::close_widget_step(core::WidgetStartupOutcome& outcome) {
  StartupDiagnostics& d = *diagnostics_;
  // Must come first: the diagnostic is copied into the WidgetReport or captured below, and both
  // need the start-up context attached.
  attach_startup_context(d, outcome.diagnostic, outcome.error_text);
  StepOutcome step = StepOutcome::ok();
  if (!outcome.created) {
    StepError e;
    e.text = outcome.error_text;
    e.error.emplace(WidgetReport{outcome.diagnostic, outcome.error_text});
    step = StepOutcome::fatal_failure(outcome.error_text, std::move(e));
  } else if (outcome.diagnostic.startup && outcome.diagnostic.startup->outcome == StartupOutcome::Recovered) {
    (void)capture_diagnostic_event(outcome.diagnostic, ReportLevel::error);
  }
  close_startup_step(d, StepRecord::step, "widget_create", step);
  return step;
}

// Both ways this can fail, no receiver to take or no thread to run it, are fatal for the start-up.
// On success the thread is kept in `impl_->failure_notices`, which stop_components later passes to
// the stop stage.
StepOutcome App::start_model_runner_failure_notices(core::ModelRunnerControl& runner) {
  auto receiver = runner.take_failure_receiver();
  if (!receiver) {
    const std::string text = receiver.error().display();
    return StepOutcome::fatal_failure(text, StepError::other(text));
  }
  // Held through a shared_ptr so that the thread's closure can be copied without copying the
  // receiver. The body moves the receiver out, so it may run only once.
  auto shared_receiver = std::make_shared<Receiver<core::ModelRunnerFailure>>(std::move(*receiver));
  auto notices = NamedThread::spawn("voxmerin-model-runner-failures", [this, shared_receiver] {
    run_model_runner_failure_notices(std::move(*shared_receiver));
  });
  if (!notices) return StepOutcome::fatal_failure(notices.error(), StepError::other(notices.error()));
  impl_->failure_notices = std::move(*notices);
  return StepOutcome::ok();
}

// Marks the single instance as ready first and only then tells a hand-off parent, so the parent
// never hears of readiness that this process failed to reach. All failures here are unrecorded.
// Only those of the hand-off part also set `handoff_abort`; a failure to mark the instance ready
// leaves it unset.
StepOutcome App::announce_single_instance_ready(bool visible_start) {
  auto ready = mark_single_instance_ready(
      impl_->single_instance_state, visible_start, [this] { return windows_->show_main_window(); },
      [this](const core::Notice& item) { core_services()->notify(item); });
  if (!ready) return StepOutcome::unrecorded_failure(StepError::other(ready.error().display()));
  // Readiness for an administrator hand-off parent.
  auto handed = record_admin_handoff_ready(options_.args, impl_->handoff_directory);
  if (!handed) {
    impl_->handoff_abort = true;
    return StepOutcome::unrecorded_failure(StepError::admin(handed.error()));
  }
  // An abort can still arrive after both earlier handoff_abort checks have passed. Recording the
  // readiness is where the two sides are decided, and when the abort wins this process has to give
  // up.
  if (*handed == HandoffReady::abort_won) {
    impl_->handoff_abort = true;
    return StepOutcome::unrecorded_failure(
        StepError::interrupted("administrator handoff abort won the readiness decision"));
  }
  return StepOutcome::ok();
}

namespace {

// Applications built on Chromium expose their text only when assistive
// technologies count as present on the session as they start: smart
// insertion switches that on (and leaves it so).
void enable_session_accessibility_for_smart_insertion(core::CoreServices& core) {
  // Neither result stops the start-up: a failure is logged at info level, and when the setting was
  // already on nothing is logged at all.
  auto enabled = platform::enable_session_accessibility(std::chrono::seconds(1));
  if (!enabled) {
    core.log(AppLogLevel::info, "text_context_accessibility_failed", "error=" + enabled.error());
  } else if (*enabled == platform::SessionAccessibility::enabled_now) {
    core.log(AppLogLevel::info, "text_context_accessibility_enabled",
             "setting=org.a11y.Status.IsEnabled; was=false; now=true");
  }
}

}  // namespace

// Runs as the callback of the widget start-up. It closes the widget step, runs the step table and
// logs that the app is ready; an error from either of the first two goes to fail_setup instead.
// `context` is taken by value, so the steps that capture it by reference have a live object until
// this method returns.
void App::finish_application_setup(SetupReadyContext context, core::WidgetStartupOutcome outcome) {
  StartupDiagnostics& d = *diagnostics_;
  try {
    if (StepOutcome widget = close_widget_step(outcome); widget.error) return fail_setup(*widget.error, true);
    // Shared by two entries of the table: one before any notice is shown or thread started, the
    // other after the processing worker is installed and before the global hotkeys are taken. An
    // abort that arrives in between is thus noticed before the hotkeys start.
    auto handoff_check = [this] {
      return handoff_abort_step(options_.args, impl_->handoff_directory, impl_->handoff_abort);
    };
    const StartupStep steps[] = {
        {"handoff_abort", StepRecord::none, handoff_check},
        {"startup_notices", StepRecord::none,
         [this, &context] {
           // These notices go through the core services, whereas the declined-restart notice below
           // is given straight to the windows by show_startup_notice.
           for (const StartupNotice& notice : context.notices) present_startup_notice(notice);
           if (context.admin_restart_declined) {
             core::Notice declined;
             declined.message =
                 "Перезапуск с правами администратора отменён или не выполнен. Voxmerin продолжает работу без "
                 "повышенных прав.";
             declined.display_seconds = 12;
             declined.severity = NotificationSeverity::Warning;
             show_startup_notice(declined);
           }
           return StepOutcome::ok();
         }},
        {"setup_model_runner_failure_notifications", StepRecord::step,
         [this, &context] { return start_model_runner_failure_notices(*context.model_runner); }},
        {"text_context_provider", StepRecord::none,
         [this] {
           // A missing store counts as the setting being off. The provider below is created in
           // either case; the setting decides only whether session accessibility is switched on.
           if (auto store = data_store(); store && desktop_data_store_settings(*store).smartInsertion) {
             enable_session_accessibility_for_smart_insertion(*core_services());
           }
           text_context_provider_ = text_context::new_helper_text_context_provider();
           return StepOutcome::ok();
         }},
        {"setup_processing_worker", StepRecord::step,
         [this] {
           // The state is used without a null check, so setup_tray must have succeeded before. The
           // worker is handed to the state, which holds it from then on; a worker that cannot
           // start is fatal.
           const std::shared_ptr<AppState> state = app_state();
           auto processing = start_app_processing_worker(*this, state);
           if (!processing) return StepOutcome::fatal_failure(processing.error(), StepError::other(processing.error()));
           state->workers().install_processing_worker(std::move(*processing));
           return StepOutcome::ok();
         }},
        {"handoff_abort", StepRecord::none, handoff_check},
        // The global hotkeys (failures are reported inside).
        {"setup_hotkey", StepRecord::step,
         [this] {
           start_hotkey_runtime();
           return StepOutcome::ok();
         }},
        // Microphone, user interface, tray.
        {"startup_ready", StepRecord::none,
         [this] {
           // The recording runtime is optional here, but the state and the windows are required.
           if (recording_) recording_->prime_prepared_microphone("startup");
           app_state()->dictation().request_ui_sync();
           windows_->show_startup_ready_signal();
           windows_->preload_notification_window();
           return StepOutcome::ok();
         }},
        {"single_instance_ready", StepRecord::none,
         [this, &context] { return announce_single_instance_ready(context.visible_start); }},
        {"legacy_folder_prompt", StepRecord::none,
         [this, &context] {
           wake_legacy_folder_prompt(context.visible_start);
           return StepOutcome::ok();
         }},
        {"update_task", StepRecord::none,
         [this] {
           impl_->update_service->spawn_update_task();
           return StepOutcome::ok();
         }},
    };
    // Returning here skips the three calls below, so a start that ended in an error never logs
    // that the set-up succeeded or that the app is ready.
    if (StepOutcome ended = run_startup_steps(d, steps); ended.error) return fail_setup(*ended.error, true);
    log_setup_ok(d);
    close_startup_step(d, StepRecord::phase, "event_loop_enter", StepOutcome::ok());
    log_app_ready(d);
  } catch (...) {
    // Has to be called inside the handler because it reads std::current_exception(). The bare
    // throw then passes the same exception on, so the outer code still sees the original type.
    record_setup_panic(d);
    throw;
  }
}

// ---- small set-up helpers ------------------------------------------------------------------------------

void App::show_startup_notice(const core::Notice& item) {
  // Goes directly to the windows and drops the notice silently when there is no state or it has no
  // windows.
  if (auto state = app_state(); state && state->windows()) state->windows()->show_notification(item);
}

// Sorts an outcome into three cases: no operation means nothing to report; any operation other
// than a failed restore is reported without telling the user; a failed restore is reported and
// also shown as an error.
void App::report_clipboard_operation_outcome(ClipboardReporter reporter, const ClipboardOutcomeReport& report) {
  const std::optional<std::string_view> operation = clipboard_report_operation(report);
  if (!operation) return;
  if (*operation != "clipboard_restore_failed") {
    (void)report_operation_message(log_, *operation, *operation);
    return;
  }
  const std::string detail = "clipboard restore failed";
  auto event_id = report_operation_message(log_, "clipboard_restore_failed", detail);
  // The reporter changes only the user's error code and wording. Both variants are reported under
  // the same operation name, "clipboard_restore_failed".
  const bool main = reporter == ClipboardReporter::main_key_output;
  AppError error = app_error_with_diagnostic(
      app_error_with_recovery(
          unexpected_app_error(
              main ? "clipboard_operation_failed" : "clipboard_restore_failed",
              main ? "Не удалось восстановить буфер обмена." : "Не удалось восстановить содержимое буфера обмена.",
              event_id),
          "Проверьте вставленный текст. При необходимости скопируйте прежнее содержимое буфера снова."),
      diagnostic_from_message("clipboard_restore_failed", detail));
  core_services()->notify_error(error);
}

// A missing surface gives the same error text as a surface whose loop is not running, so callers
// have one failure to handle. On an error the task was not queued.
Result<void, std::string> App::post_to_main(std::function<void()> task) {
  return impl_->surface ? impl_->surface->post_to_main(std::move(task))
                        : Result<void, std::string>(Err(std::string("the event loop is not running")));
}

bool App::update_installing() const { return impl_->update_service && impl_->update_service->installing(); }
std::shared_ptr<core::AppUpdateService> App::update_service() const { return impl_->update_service; }

// ---- exit, restarts and the tray ----------------------------------------------------------------------

void App::stop_components(StopStage stage, bool notify) {
  // `components` holds only raw pointers. This local shared_ptr keeps AppState alive until
  // run_stop_stage returns, even if the registry drops its own reference during the stop.
  auto state = app_state();
  DesktopComponents components;
  components.state = state.get();
  components.log = log_;
  components.recording = recording_.get();
  components.take_active_hotkey_listener = [this]() { return take_hotkey_listener(); };
  components.stop_hotkey_runtime = [this](MonotonicTime deadline) {
    if (impl_->hotkeys) (void)stop_hotkey_runtime(impl_->hotkeys, deadline);
  };
  components.update_service = impl_->update_service.get();
  components.windows = windows_.get();
  components.error_details = impl_->error_details.get();
  components.failure_notices = &impl_->failure_notices;
  // Resetting the unique_ptr destroys the control socket object, so a second call finds it empty
  // and does nothing.
  components.close_control_socket = [this] { impl_->control.reset(); };
  // Without the display there is no clipboard to hand over, and the key
  // output's connection threads are stopped for good where they met the loss.
  if (!impl_->display_lost.load()) {
    components.hand_over_clipboard = [this](MonotonicTime deadline, core::ShutdownIssueLog& issues) {
      hand_over_program_clipboard(*this, deadline, issues);
    };
  }
  run_stop_stage(stage, components, notify);
}

// The X display went away; the shell ends the process when this returns. It
// says why, then stops the components in order as an exit does, without any
// window (notify false: no user-interface synchronisation).
void App::end_after_display_loss(const std::string& display) {
  if (log_.writer) {
    log_error_event_with_report_id(log_, "display_connection_lost",
                                   "lost the connection to the X display " + display + "; shutting down", std::nullopt);
  }
  // Set before stop_components, which reads this flag to decide whether to offer the clipboard
  // hand-over. The other way round, the stop would try to use a display that is gone.
  impl_->display_lost.store(true);
  // If an exit or restart has already claimed `exit_started`, the components are being stopped or
  // have been, and must not be stopped again. There is no shell_->exit here since the shell ends
  // the process itself.
  if (!impl_->exit_started.exchange(true)) stop_components(StopStage::shutdown, false);
}

// May be called from any thread: off the main thread it posts itself and returns at once, so the
// caller cannot assume that the exit has begun. Without a shell it does nothing.
void App::request_exit() {
  if (!shell_) return;
  if (!shell_->on_main_thread()) {
    shell_->post([this] { request_exit(); });
    return;
  }
  // exchange returns the old value: the first caller sees false and goes on, a later one sees true
  // and leaves. restart and end_after_display_loss use the same flag, so the first of them wins
  // and the components stop once.
  if (impl_->exit_started.exchange(true)) return;
  cancel_hotkey_capture();
  stop_components(StopStage::shutdown, true);
  // Comes last, so the components are stopped in order while the shell still exists.
  shell_->exit(0);
}

// Follows the path of request_exit, then leaves word of what should come next. `restart_as_admin`
// stays empty after a plain exit, is false for a normal restart and true for an elevated one, so
// "has a value" and "is true" are different questions.
void App::restart(bool as_admin) {
  if (!shell_) return;
  if (!shell_->on_main_thread()) {
    shell_->post([this, as_admin] { restart(as_admin); });
    return;
  }
  // Checked before `exit_started` is claimed, so a panic here does not block a later exit.
  if (!app_state()) panic("AppState is not managed");
  if (impl_->exit_started.exchange(true)) return;
  cancel_hotkey_capture();
  stop_components(StopStage::shutdown, true);
  ::setenv(kRestartVisibleVariable, "1", 1);
  // Environment variables are inherited by processes started afterwards, so both must be set
  // before the new process is launched.
  if (as_admin) ::setenv(kRestartAsAdminVariable, "1", 1);
  impl_->restart_as_admin = as_admin;
  shell_->exit(0);
}

void App::restart_visible() { restart(false); }
void App::restart_as_administrator() { restart(true); }

// Does nothing without an AppState. The item's action is set to openMain, so the notification
// itself offers another attempt at opening the window.
void App::report_main_window_show_failure(const std::string& text) {
  auto state = app_state();
  if (!state) return;
  auto event_id = report_operation_message(log_, "main_window_show_failed", text);
  AppError error = app_error_with_recovery(
      app_error_with_diagnostic(
          unexpected_app_error("main_window_show_failed", "Не удалось открыть главное окно Voxmerin.", event_id),
          diagnostic_from_message("main_window_show_failed", text)),
      "Попробуйте нажать на значок Voxmerin ещё раз.");
  core::Notice item = core::error_notification_item(error);
  item.action = NotificationAction{NotificationActionKind::openMain, {}};
  core_services()->notify(item);
}

// Maps the tray's item ids to actions and ignores unknown ones. The start and stop items do
// nothing when there is no recording runtime, and the main window item reports its own failure to
// the user.
void App::handle_tray_menu_event(const std::string& item) {
  if (item == "exit") {
    request_exit();
  } else if (item == "restart") {
    restart_visible();
  } else if (item == "restart-as-admin") {
    restart_as_administrator();
  } else if (item == "start-recording") {
    if (recording_) recording_->request_start({std::nullopt, "tray"});
  } else if (item == "stop-recording") {
    if (recording_) recording_->request_stop({std::nullopt, "tray"});
  } else if (item == "show-main-window") {
    if (windows_) {
      if (auto shown = windows_->show_main_window(); !shown) report_main_window_show_failure(shown.error().display());
    }
  }
}

// Placement is scheduled for each label and event kind before the filter below. The method returns
// true only for a close request on "main" while the state and windows exist: that request hides
// the window and leaves the program running. Everything else returns false.
bool App::handle_main_window_event(const std::string& label, int kind) {
  if (windows_) windows_->schedule_main_window_placement(label, kind);
  if (label != "main" || kind != static_cast<int>(WindowEventKind::close_requested)) return false;
  auto state = app_state();
  if (!state || !windows_) return false;
  // Read before hiding, since afterwards the window would always count as hidden. If the query
  // fails the value stays false, so no tray hint is claimed on a guess.
  bool visible = false;
  if (auto v = windows_->main_window_visible(); v) {
    visible = *v;
  } else {
    (void)report_operation_message(log_, "main_window_visibility_query_failed", v.error().display());
  }
  cancel_hotkey_capture();
  // A failed hide still returns true, but skips the hint, which would tell the user about a window
  // that has not gone to the tray.
  if (auto hidden = windows_->hide_main_window(); !hidden) {
    (void)report_operation_message(log_, "main_window_hide_failed", hidden.error().display());
    return true;
  }
  // Claimed only after the window is really hidden. During a stop the second argument is false
  // even if the window was visible.
  if (claim_tray_reopen_hint(impl_->single_instance_state, visible && !program_stop().is_requested())) {
    core::Notice hint = tray_reopen_hint_notice();
    hint.action = NotificationAction{NotificationActionKind::openMain, {}};
    hint.display_seconds = 5;
    show_startup_notice(hint);
  }
  return true;
}

// On the single-instance listener's thread. Before ready the state only notes
// the owed notice; after ready the shell and its loop exist (the ready step
// sets the flag under the state's lock after both), so the notice is posted.
void App::handle_second_instance() {
  // The task copies `item`, because the callback only gets a reference and the task runs later on
  // the main thread. If posting fails, the notice is dropped.
  notify_second_instance(impl_->single_instance_state, [this](const core::Notice& item) {
    (void)post_to_main([this, item] { core_services()->notify(item); });
  });
}

// ---- the program's main function --------------------------------------------------------------------

namespace {

// A failure the program cannot recover from: the fatal report, then 101.
[[noreturn]] void on_terminate() {
  // Rethrowing is the way to learn the exception's type. A PanicError has already gone through the
  // hook, so running it again would report the same failure twice. Without an active exception, a
  // fixed text serves as the payload.
  const std::exception_ptr current = std::current_exception();
  bool reported = false;
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicError&) {
      reported = true;  // the hook ran where it was raised
    } catch (...) {
    }
  }
  if (!reported) {
    if (const PanicHook* hook = current_panic_hook(); hook && *hook) {
      PanicInfo info;
      info.payload = current ? std::optional<std::string>(panic_payload_text(current))
                             : std::optional<std::string>("terminate called without an active exception");
      (*hook)(info);
    }
  }
  (void)flush_crash_reports(std::chrono::seconds(2));
  // _Exit runs no destructors and no atexit handlers, so the crash reports have to be flushed
  // before this line.
  std::_Exit(101);
}

}  // namespace

// Exit codes: 0 when a helper run is done, 1 when the helper could not write its output, 101 when
// a panic leaves the run sequence, otherwise whatever App::run returns.
int desktop_main(int argc, char** argv, std::function<AppContext()> build_context) {
  // Before any log, setting or window: a helper answers and goes.
  const auto helper = text_context::run_text_context_helper(argc, argv);
  if (helper.mode == text_context::TextContextHelperMode::done) return 0;
  if (helper.mode == text_context::TextContextHelperMode::output_error) {
    std::fprintf(stderr, "Error: %s\n", helper.error.c_str());
    return 1;
  }
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error the caller can
  // handle, where the default would kill the process.
  ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  // Installed before the App is built, so that an exception escaping from its constructor or from
  // one of its threads also ends in the fatal report.
  std::set_terminate(on_terminate);
  AppOptions options;
  options.args = std::move(args);
  options.build_context = std::move(build_context);
  // Declared outside the try block, so the App still exists while the handler below flushes the
  // reports, and is destroyed only when this function returns.
  App app(std::move(options));
  try {
    return app.run();
  } catch (...) {
    // A panic left the run sequence: the guard that caught it reported it.
    (void)flush_crash_reports(std::chrono::seconds(2));
    return 101;
  }
}

}  // namespace voxmerin::app_core
