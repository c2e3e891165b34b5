#pragma once
// The update service of the desktop program: the update backend
// (voxmerin/app_update/backend.hpp) over the App, as the AppUpdateService
// seam, with the update commands of the front end.
//
//   factories.update_service = make_app_update_service;       // the default
//   register_update_commands(dispatcher);                       // by the App
//
// The backend's host: events to the windows, the recording update gate in
// AppState, the settings of the data store, the update notice, the desktop's
// work stopped before an installation, the exit after the installer started.

#include <filesystem>
#include <memory>
#include <string>

#include "voxmerin/app_core/command_dispatch.hpp"
#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_core {

class App;

Result<std::shared_ptr<AppUpdateService>, std::string> make_app_update_service(App& app,
                                                                               const std::filesystem::path& cache_root);

// desktop_get_update, desktop_set_update_dialog_open, desktop_check_for_update,
// desktop_download_update, desktop_install_update, desktop_toggle_preview_updates.
void register_update_commands(CommandDispatcher& dispatcher);

}  // namespace voxmerin::app_core
