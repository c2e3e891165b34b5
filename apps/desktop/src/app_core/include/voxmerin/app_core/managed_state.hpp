#pragma once

// Small managed states registered by the run sequence and the set-up steps
// (the larger ones, AppState, ErrorDetailsQueue and DesktopDataStore, have
// headers of their own).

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

// The folder of an earlier installation the user is offered to open and
// remove, or the error of its detection; empty at start.
class LegacyFolderPrompt {
 public:
  using Content = std::variant<std::monostate, std::filesystem::path, AppError>;
  void set(Content content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
  }
  Content get() const {
    std::lock_guard lock(mutex_);
    return content_;
  }

 private:
  mutable std::mutex mutex_;
  Content content_;
};

// The capture of a new hotkey combination from the settings page (its
// commands come with the command handlers); registered idle at start-up.
struct HotkeyCaptureState {
  std::mutex mutex;
  bool capturing = false;
};

}  // namespace voxmerin::app_core
