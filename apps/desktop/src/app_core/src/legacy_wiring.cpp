// The earlier installation in the App: the legacy transition of the set-up
// over its host adapter, and the folder prompt with its commands.

#include "app_impl.hpp"
#include "voxmerin/legacy_installation/legacy_transition.hpp"

namespace voxmerin::app_core {

namespace {

// What the legacy transition asks of the App.
class AppLegacyTransitionHost final : public legacy_installation::LegacyTransitionHost {
 public:
  AppLegacyTransitionHost(App& app, platform::Autostart& autostart) : app_(app), autostart_(autostart) {}

  bool auto_launch_setting() override {
    auto store = app_.data_store();
    if (!store) panic("DesktopDataStore is not managed");
    return desktop_data_store_settings(*store).autoLaunch;
  }
  platform::Autostart& autostart() override { return autostart_; }
  Result<std::filesystem::path, IoError> current_executable() override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err(IoError::from_errno(ec.value()));
    return path;
  }
  void startup_step_begin(std::string_view step) override { log_startup_step_begin(*app_.diagnostics(), step); }
  void startup_step_ok(std::string_view step) override { log_startup_step_ok(*app_.diagnostics(), step); }
  void startup_step_failed(std::string_view step, std::string_view error) override {
    log_startup_step_failed(*app_.diagnostics(), step, error, false);
  }
  void report_setup_io_error(std::string_view event, const IoError& error) override {
    app_core::report_setup_io_error(app_.log(), event, error);
  }

 private:
  App& app_;
  platform::Autostart& autostart_;
};

// What the folder prompt asks of the App.
class AppLegacyFolderHost final : public legacy_installation::LegacyFolderPromptHost {
 public:
  explicit AppLegacyFolderHost(App& app) : app_(app) {}

  Result<void, std::string> emit_to_main_window(std::string_view event) override {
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

std::optional<std::string> App::run_legacy_transition(LegacyImportOutcome outcome) {
  if (!impl_->autostart) panic("the autostart manager is not registered");
  AppLegacyTransitionHost host(*this, *impl_->autostart);
  auto done = legacy_installation::run_legacy_transition(host, *core_services(), *impl_->legacy_registry, outcome);
  // The hand-over had its turn: a later start does not run it again.
  if (outcome == LegacyImportOutcome::imported || outcome == LegacyImportOutcome::skipped) {
    if (auto settled = settle_legacy_migration(impl_->data_folder); !settled) {
      app_core::report_setup_io_error(log(), "legacy_migration_settle_failed", settled.error());
    }
  }
  if (!done) return done.error().display();
  return std::nullopt;
}

void App::wake_legacy_folder_prompt(bool detect) {
  auto prompt = registry().get<legacy_installation::LegacyFolderPrompt>();
  if (!prompt) panic("LegacyFolderPrompt is not managed");
  AppLegacyFolderHost host(*this);
  legacy_installation::wake_legacy_folder_prompt(*prompt, host, *core_services(), detect);
}

void register_legacy_folder_commands(CommandDispatcher& dispatcher, App& app) {
  dispatcher.set_handler("desktop_respond_legacy_folder_prompt", [&app](CommandCall& call) -> CommandReply {
    auto confirmed = call.args.required<bool>("confirmed");
    if (!confirmed) return CommandReply::refusal(confirmed.error());
    auto prompt = call.state<legacy_installation::LegacyFolderPrompt>("prompt");
    if (!prompt) return CommandReply::refusal(prompt.error());
    AppLegacyFolderHost host(app);
    auto answered = legacy_installation::respond_legacy_folder_prompt(**prompt, host, *app.core_services(), *confirmed);
    if (!answered) return CommandReply::error(answered.error());
    return CommandReply::null();
  });
}

}  // namespace voxmerin::app_core
