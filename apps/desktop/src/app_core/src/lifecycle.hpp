#pragma once

// Small pieces of the program's life cycle: whether a start is visible, the
// early process settings (one load of the data store before any window
// exists), the single-instance flags with the "already running" notice, and
// the one-time tray reopen hint.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin_handoff.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/records/desktop_settings.hpp"

namespace voxmerin::app_core {

inline constexpr const char* kRestartVisibleVariable = "VOXMERIN_RESTART_VISIBLE";
inline constexpr const char* kRestartAsAdminVariable = "VOXMERIN_RESTART_AS_ADMIN";

// Reads and removes VOXMERIN_RESTART_VISIBLE (its presence alone makes the
// start visible); otherwise "--show" anywhere wins, "--hidden" makes the
// start quiet, and a start with neither is visible. `args` include the
// program path.
bool read_start_visibility(const std::vector<std::string>& args);

// ---- single instance ----

struct SingleInstanceState {
  std::mutex mutex;
  bool ready = false;
  bool pending_notice = false;
  bool tray_hint_shown = false;
};

// "Voxmerin уже запущен.", warning, 7 s, restartApp.
core::Notice already_running_notice();
// "Чтобы снова открыть приложение — нажмите на иконку в трее".
core::Notice tray_reopen_hint_notice();

// A second start: before ready one notice is owed; after it each second
// start shows the notice through `show` (nothing without AppState).
void notify_second_instance(SingleInstanceState& state, const std::function<void(const core::Notice&)>& show);

// Marks the start-up as finished, shows the main window for a visible start
// (its failure text is returned at once, and the owed notice stays cleared),
// then shows the owed notice.
Result<void, core::WindowError> mark_single_instance_ready(
    SingleInstanceState& state, bool visible, const std::function<Result<void, core::WindowError>()>& show_main_window,
    const std::function<void(const core::Notice&)>& show);

// True at most once per process, and only when wanted.
bool claim_tray_reopen_hint(SingleInstanceState& state, bool wanted);

// ---- early process settings ----

struct EarlyProcessSettings {
  AdminRestartOutcome admin_restart = NotAttempted{};
  std::optional<DesktopDataRecovery> data_recovery;
  LegacyImportOutcome legacy_import_status = LegacyImportOutcome::existing_data;
  // What the user is still to be told about the earlier installation.
  std::optional<LegacyMigrationNotice> legacy_notice;
  // The hardwareAcceleration setting, applied to every web view (the
  // platform's counterpart of the web-view GPU switch); its default without a data folder.
  bool hardware_acceleration = default_desktop_settings().hardwareAcceleration;
};

struct EarlyProcessSettingsOptions {
  // The data store's folder; empty: no load (no configuration folder known).
  std::filesystem::path data_folder;
  DesktopDataLoadOptions load;
  AdminLaunch launch = default_admin_launch();
};

// Loads the data store once (writing defaults, recovering a damaged file,
// running the first-run import or the one still pending), reads the GPU setting and runs the
// administrator restart that alwaysRunAsAdmin asks for when the data file
// existed before this start and `settings_restart_allowed`.
Result<EarlyProcessSettings, IoError> early_process_settings(bool visible, bool settings_restart_allowed,
                                                             EarlyProcessSettingsOptions options);

}  // namespace voxmerin::app_core
