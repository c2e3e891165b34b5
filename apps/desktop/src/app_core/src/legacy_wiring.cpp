// The earlier installation in the App: the legacy transition of the set-up
// over its host adapter, and the folder prompt with its commands.

#include "app_impl.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/legacy_installation/legacy_transition.hpp"
#include "voxmerin/windows/desktop_windows.hpp"
#include "voxmerin/windows/notification_service.hpp"

namespace voxmerin::app_core {

namespace {

// What the legacy transition asks of the App.
class AppLegacyTransitionHost final : public legacy_installation::LegacyTransitionHost {
 public:
  // Holds references only, so the App and the autostart manager must outlive it;
  // run_legacy_transition() makes it on the stack for a single call.
  AppLegacyTransitionHost(App& app, platform::Autostart& autostart) : app_(app), autostart_(autostart) {}

  bool auto_launch_setting() override {
    auto store = app_.data_store();
    // The transition must run after the data store is registered; a missing store ends in a panic
    // instead of a guessed setting.
    if (!store) panic("DesktopDataStore is not managed");
    return desktop_data_store_settings(*store).autoLaunch;
  }
  platform::Autostart& autostart() override { return autostart_; }
  Result<std::filesystem::path, IoError> current_executable() override {
    std::error_code ec;
    // The link names the running binary itself, whatever the working directory or the first
    // argument was. The error code is the errno of the failed read.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err(IoError::from_errno(ec.value()));
    return path;
  }
  // Begin and end are recorded under the same step name, which ties them together; a failed step
  // is closed as a soft failure with its error text.
  void startup_step_begin(std::string_view step) override {
    begin_startup_step(*app_.diagnostics(), StepRecord::step, step);
  }
  void startup_step_ok(std::string_view step) override {
    close_startup_step(*app_.diagnostics(), StepRecord::step, step, StepOutcome::ok());
  }
  void startup_step_failed(std::string_view step, std::string_view error) override {
    close_startup_step(*app_.diagnostics(), StepRecord::step, step, StepOutcome::soft_failure(std::string(error)));
  }
  void report_setup_io_error(std::string_view event, const IoError& error) override {
    // The qualification is needed: inside the class the bare name would find this method and not
    // the free function.
    app_core::report_setup_io_error(app_.log(), event, error);
  }

 private:
  App& app_;
  platform::Autostart& autostart_;
};

// The notice of a merge: what came over, and where the data file as it was
// before lies.
std::string legacy_merge_notice_text(const LegacyMergeSummary& merged) {
  std::vector<std::string> parts;
  const auto count = [&](std::string_view what, std::uint64_t n) {
    // Zero counts are left out, so the notice lists only what really came over.
    if (n != 0) parts.push_back(std::string(what) + ": " + std::to_string(n));
  };
  count("настроек", merged.settings);
  count("правил автозамены", merged.rules);
  count("голосовых команд", merged.commands);
  if (merged.ai) parts.emplace_back("настройки ИИ-команды");
  count("записей истории", merged.history);
  count("слов в статистике", merged.words);
  std::string text = "Настройки из прежней версии Voxmerin перенесены, ваши изменения сохранены.";
  // The first part opens the sentence and the others follow after commas: settings 3, rules 0 and
  // history 12 give " Перенесено настроек: 3, записей истории: 12". With no parts the whole
  // sentence and its full stop are missing.
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " Перенесено " : ", ") + parts[i];
  if (!parts.empty()) text += '.';
  return text + " Данные до переноса сохранены в файле " + merged.backup + ".";
}

// What the folder prompt asks of the App.
class AppLegacyFolderHost final : public legacy_installation::LegacyFolderPromptHost {
 public:
  explicit AppLegacyFolderHost(App& app) : app_(app) {}

  Result<void, std::string> emit_to_main_window(std::string_view event) override {
    // A missing shell and a failed send give the same error. The event has no data, so its payload
    // is the JSON text null.
    if (!app_.shell() || !app_.shell()->emit_to("main", std::string(event), "null")) {
      return Err(std::string(kShellSendToWebviewFailed));
    }
    return Ok{};
  }
  Result<void, IoError> open_folder(const std::filesystem::path& folder) override {
    return legacy_installation::open_folder_in_file_manager(folder);
  }

 private:
  App& app_;
};

}  // namespace

// Needs the autostart manager and the legacy registry set up beforehand. Returns the error text of
// the transition, or nothing when it succeeded.
std::optional<std::string> App::run_legacy_transition(LegacyImportOutcome outcome) {
  if (!impl_->autostart) panic("the autostart manager is not registered");
  AppLegacyTransitionHost host(*this, *impl_->autostart);
  auto done = legacy_installation::run_legacy_transition(host, *core_services(), *impl_->legacy_registry, outcome);
  // The hand-over had its turn: a later start does not run it again.
  if (outcome == LegacyImportOutcome::imported || outcome == LegacyImportOutcome::skipped) {
    // Done before the result is looked at, so a transition that failed is settled as well. A
    // failure to settle is only logged and does not change the return value.
    if (auto settled = settle_legacy_migration(impl_->data_folder); !settled) {
      app_core::report_setup_io_error(log(), "legacy_migration_settle_failed", settled.error());
    }
  }
  if (!done) return done.error().display();
  return std::nullopt;
}

// Shown as the other start-up notices are; marked as told only once the
// notification window has shown it, so that a start that ends first leaves
// it to the next.
void App::present_legacy_migration_notice(const LegacyMigrationNotice& notice) {
  auto state = app_state();
  // The concrete runtime is needed for the notification call with a callback further down. Without
  // a state or with another kind of windows the cast gives null, and the notice stays untold for a
  // later start.
  auto runtime = std::dynamic_pointer_cast<windows::DesktopWindowsRuntime>(state ? state->windows() : nullptr);
  if (!runtime) return;
  core::Notice item;
  // A failure goes before a merge if both are set.
  if (notice.failed) {
    const std::optional<std::filesystem::path> file = legacy_settings_file();
    const std::string detail = "reason=" + *notice.failed + "; path=" + (file ? file->string() : std::string());
    constexpr std::string_view operation = "legacy_settings_import_failed";
    const Diagnostic diagnostic = diagnostic_from_message(operation, detail);
    // The same event id goes into the log line and the AppError, so that the notice, the log and
    // the captured diagnostic can be matched.
    const std::optional<std::string> event_id = capture_diagnostic_event(diagnostic, ReportLevel::error);
    log_error_event_with_report_id(log_, operation, detail, event_id);
    AppError error = app_error_with_diagnostic(
        app_error_with_recovery(
            unexpected_app_error("legacy_settings_import_failed",
                                 "Не удалось перенести настройки из прежней версии Voxmerin.", event_id),
            "Voxmerin попробует перенести их снова при следующем запуске."),
        diagnostic);
    item.message = error.message;
    item.error = std::move(error);
    item.action = NotificationAction{NotificationActionKind::openMain, {}};
    item.display_seconds = 7;
    item.severity = NotificationSeverity::Warning;
  } else if (notice.merged) {
    const LegacyMergeSummary& merged = *notice.merged;
    // The log gets every count, zeros included, and the full path of the backup, while the notice
    // names the backup just as the summary gives it.
    const std::string detail =
        "settings=" + std::to_string(merged.settings) + "; rules=" + std::to_string(merged.rules) +
        "; commands=" + std::to_string(merged.commands) + "; ai=" + (merged.ai ? "true" : "false") +
        "; history=" + std::to_string(merged.history) + "; words=" + std::to_string(merged.words) +
        "; backup=" + (impl_->data_folder / merged.backup).string();
    (void)log_info_event(log_, "legacy_settings_merged", detail);
    item.message = legacy_merge_notice_text(merged);
    item.action = NotificationAction{NotificationActionKind::openMain, {}};
    item.display_seconds = 15;
    item.severity = NotificationSeverity::Info;
  } else {
    // Neither failed nor merged: nothing is shown, played or marked as told.
    return;
  }
  if (auto store = data_store(); store && desktop_data_store_settings(*store).playNotificationSounds) {
    runtime->play_information_sound();
  }
  runtime->shared_notifications()->show_notification(
      windows::notification_request_of(item),
      [folder = impl_->data_folder, log = log_](const std::string&, windows::NotificationOutcome outcome) {
        // Any other outcome leaves the notice unmarked, so it can be presented again.
        if (outcome != windows::NotificationOutcome::shown) return;
        if (auto told = legacy_migration_notice_told(folder); !told) {
          report_setup_io_error(log, "legacy_migration_notice_told_failed", told.error());
        }
      });
}

void App::wake_legacy_folder_prompt(bool detect) {
  auto prompt = registry().get<legacy_installation::LegacyFolderPrompt>();
  // The prompt must have been registered before the first wake. The host below lives only for this
  // call.
  if (!prompt) panic("LegacyFolderPrompt is not managed");
  AppLegacyFolderHost host(*this);
  legacy_installation::wake_legacy_folder_prompt(*prompt, host, *core_services(), detect);
}

void register_legacy_folder_commands(core::CommandDispatcher& dispatcher, App& app) {
  // The handler keeps a reference to the App, which must therefore outlive the dispatcher's use of
  // it.
  dispatcher.set_handler("desktop_respond_legacy_folder_prompt", [&app](core::CommandCall& call) -> core::CommandReply {
    // A missing or mistyped argument and a missing prompt state are refusals; a failure while
    // answering is a command error, and success replies with null.
    auto confirmed = call.args.required<bool>("confirmed");
    if (!confirmed) return core::CommandReply::refusal(confirmed.error());
    auto prompt = call.state<legacy_installation::LegacyFolderPrompt>("prompt");
    if (!prompt) return core::CommandReply::refusal(prompt.error());
    AppLegacyFolderHost host(app);
    auto answered = legacy_installation::respond_legacy_folder_prompt(**prompt, host, *app.core_services(), *confirmed);
    if (!answered) return core::CommandReply::error(answered.error());
    return core::CommandReply::null();
  });
}

}  // namespace voxmerin::app_core
