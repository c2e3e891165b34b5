#pragma once

// Small managed states registered by the run sequence and the set-up steps
// (the larger ones, AppState, ErrorDetailsQueue, DesktopDataStore and the
// legacy installation's LegacyFolderPrompt, have headers of their own).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "voxmerin/records/app_error.hpp"

namespace voxmerin::app_core {

// The installation's anonymous identity, none when reporting has none.
struct MonitoringIdentity {
  std::optional<std::string> id;
};

// The capture of a new hotkey combination from the settings page (its
// commands come with the command handlers); registered idle at start-up.
struct HotkeyCaptureState {
  std::mutex mutex;
  bool capturing = false;
};

}  // namespace voxmerin::app_core
