/*
 * Settles the first decisions of a start: whether the window is shown, which settings are needed
 * early, and whether to restart with admin rights. It also builds the notices for a second launch
 * and for closing to the tray. SingleInstanceState links the two halves: a second launch that
 * comes too early leaves a flag, which mark_single_instance_ready() redeems.
 */
#include "lifecycle.hpp"

#include <cstdlib>

#include "voxmerin/desktop_data/configuration.hpp"

namespace voxmerin::app_core {

bool read_start_visibility(const std::vector<std::string>& args) {
  // Only the presence of the variable counts, even with an empty value. It is removed after
  // reading so that processes started later do not inherit it.
  const bool restart_visible = std::getenv(kRestartVisibleVariable) != nullptr;
  ::unsetenv(kRestartVisibleVariable);
  if (restart_visible) return true;
  bool hidden = false;
  for (const std::string& arg : args) {
    // Wins over --hidden in either order: "--hidden --show" starts visible, and so does a start
    // with neither.
    if (arg == "--show") return true;
    if (arg == "--hidden") hidden = true;
  }
  return !hidden;
}

core::Notice already_running_notice() {
  core::Notice item;
  item.message = "Voxmerin уже запущен.";
  item.action = NotificationAction{NotificationActionKind::restartApp, {}};
  item.display_seconds = 7;
  item.severity = NotificationSeverity::Warning;
  return item;
}

core::Notice tray_reopen_hint_notice() {
  core::Notice item;
  item.message = "Чтобы снова открыть приложение — нажмите на иконку в трее";
  item.severity = NotificationSeverity::Info;
  return item;
}

void notify_second_instance(SingleInstanceState& state, const std::function<void(const core::Notice&)>& show) {
  {
    std::lock_guard lock(state.mutex);
    if (!state.ready) {
      // A flag and not a counter: several launches before readiness lead to one notice.
      state.pending_notice = true;
      return;
    }
  }
  if (show) show(already_running_notice());
}

Result<void, core::WindowError> mark_single_instance_ready(
    SingleInstanceState& state, bool visible, const std::function<Result<void, core::WindowError>()>& show_main_window,
    const std::function<void(const core::Notice&)>& show) {
  bool owed = false;
  {
    // Both changes happen under one lock, so a second launch either leaves its flag in time to be
    // taken here or finds ready set and shows the notice itself. The callbacks run after the lock
    // is released.
    std::lock_guard lock(state.mutex);
    state.ready = true;
    owed = std::exchange(state.pending_notice, false);
  }
  if (visible && show_main_window) {
    if (auto shown = show_main_window(); !shown) return shown;
  }
  if (owed && show) show(already_running_notice());
  return Ok{};
}

bool claim_tray_reopen_hint(SingleInstanceState& state, bool wanted) {
  // An unwanted call does not use up the hint; it is granted once, to the first caller that wants
  // it.
  if (!wanted) return false;
  std::lock_guard lock(state.mutex);
  if (state.tray_hint_shown) return false;
  state.tray_hint_shown = true;
  return true;
}

Result<EarlyProcessSettings, IoError> early_process_settings(bool visible, bool settings_restart_allowed,
                                                             EarlyProcessSettingsOptions options) {
  EarlyProcessSettings out;
  if (options.data_folder.empty()) return out;
  std::error_code ec;
  // Must be read before the load, which may create the file. A failed test counts as not existing
  // and so rules out the admin restart.
  const bool existed = std::filesystem::exists(options.data_folder / kDesktopDataFileName, ec);
  auto loaded = VOXMERIN_TRY(desktop_data_store_load(options.data_folder, std::move(options.load)));
  const DesktopSettings settings = desktop_data_store_settings(*loaded.store);
  out.hardware_acceleration = settings.hardwareAcceleration;
  out.data_recovery = loaded.recovery;
  out.legacy_import_status = loaded.outcome;
  out.legacy_notice = loaded.legacy_notice;
  // Not on the start that creates the data file (a later start that takes up
  // an earlier installation's unsettled migration leaves it to the restarted copy).
  const bool requested = settings_restart_allowed && settings.alwaysRunAsAdmin && existed;
  // Called even when no restart is requested, so the result always holds its answer.
  out.admin_restart = run_admin_restart(requested, visible, options.launch);
  return out;
}

}  // namespace voxmerin::app_core
