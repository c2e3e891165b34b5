#pragma once

// The App's own state, shared by the files of the composition root.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <glib.h>

#include "app.hpp"
#include "desktop_shutdown.hpp"
#include "managed_state.hpp"
#include "startup_steps.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/desktop_commands/data_store_slot.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"
#include "voxmerin/diagnostics/fatal_report.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/legacy_installation/legacy_folder_prompt.hpp"
#include "voxmerin/platform/autostart.hpp"
#include "voxmerin/platform/run_key_autostart.hpp"
#include "voxmerin/platform/single_instance.hpp"
#include "voxmerin/shell/control_socket.hpp"
#include "voxmerin/shell/shell.hpp"

namespace voxmerin::app_core {

// The surface of the user-interface synchronisation over the App.
class AppUiSurface final : public UiSyncSurface {
 public:
  explicit AppUiSurface(App& app) : app_(app) {}
  Result<void, std::string> post_to_main(std::function<void()> task) override {
    if (!loop_running.load() || !app_.shell()) return Err(std::string("the event loop is not running"));
    app_.shell()->post(std::move(task));
    return Ok{};
  }
  std::shared_ptr<AppState> app_state() override { return app_.app_state(); }
  void emit_home_changed() override { core::emit_desktop_home_changed(*app_.core_services()); }
  bool show_widget() override {
    auto store = app_.data_store();
    if (!store) panic("DesktopDataStore is not managed");
    return desktop_data_store_settings(*store).showWidget;
  }
  Result<void, core::WindowError> set_menu_item_enabled(const std::string& item, bool enabled) override {
    if (!app_.windows()) return Err(core::WindowError::of(core::WindowErrorKind::tray_missing));
    return app_.windows()->set_tray_item_enabled(item, enabled);
  }
  Result<void, core::WindowError> present_widget(const WidgetSnapshot& snapshot) override {
    if (!app_.windows()) return Err(core::WindowError::of(core::WindowErrorKind::widget_missing));
    return app_.windows()->present_widget_status(snapshot);
  }

  std::atomic<bool> loop_running{false};

 private:
  App& app_;
};

struct App::Impl {
  std::unique_ptr<MonitoringSetup> monitoring;
  AppContext context;
  std::unique_ptr<platform::SingleInstance> single_instance;
  std::shared_ptr<platform::Registry> legacy_registry;
  std::unique_ptr<platform::Autostart> autostart;
  std::unique_ptr<ControlSocket> control;
  SingleInstanceState single_instance_state;
  std::atomic<bool> handoff_abort{false};

  std::mutex cells_mutex;
  std::optional<SetupFailure> failure;
  std::optional<SetupReadyContext> ready;

  std::vector<StartupNotice> notices;
  bool settings_restart_allowed = true;  // false once the first administrator restart failed
  bool admin_restart_declined = false;
  EarlyProcessSettings early;
  std::filesystem::path handoff_directory;
  std::filesystem::path data_folder;

  // The data store, handed to the command handlers when they are registered
  // and filled by the start-up step that opens it.
  std::shared_ptr<desktop_commands::DataStoreSlot> stores = std::make_shared<desktop_commands::DataStoreSlot>();
  // The program's state from the moment the tray's set-up made it; the
  // registry owns it.
  std::mutex state_mutex;
  std::weak_ptr<AppState> state;

  std::shared_ptr<core::ModelRunnerControl> model_runner;
  std::shared_ptr<ErrorDetailsQueue> error_details;
  std::shared_ptr<core::AppUpdateService> update_service;
  std::optional<NamedThread> failure_notices;
  std::unique_ptr<AppUiSurface> surface;

  std::shared_ptr<core::CoreServices> core;
  HotkeyRuntimePtr hotkeys;
  std::atomic<bool> exit_started{false};
  // The X display went away: nothing that needs it (the clipboard) can be done at exit.
  std::atomic<bool> display_lost{false};
  std::optional<bool> restart_as_admin;
  guint signal_sources[2] = {0, 0};
};

// A panic inside the set-up or its continuation: "setup_failed", the phase
// "setup" failed (on standard error too) and the one fatal report; the caller
// then lets it go on.
inline void record_setup_panic(StartupDiagnostics& d) {
  const std::string text = panic_payload_text(std::current_exception());
  log_setup_failed(d, text);
  log_startup_phase_failed_text(d, "setup", text, true);
  report_fatal_panic_once(d, "setup");
}

// A set-up step's I/O error: a permission denial is only logged, everything
// else is reported.
void report_setup_io_error(const AppLogHandle& log, std::string_view operation, const IoError& error);

// The hand-off abort check of the child side: sets `flag` before it fails.
StepOutcome handoff_abort_step(const std::vector<std::string>& args, const std::filesystem::path& dir,
                               std::atomic<bool>& flag);

}  // namespace voxmerin::app_core
