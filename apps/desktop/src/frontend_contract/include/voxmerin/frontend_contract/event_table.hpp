#pragma once

// The events the native side sends to the pages, in one table: each event's
// name, the page that listens to it and the page's name for it, and the
// record its payload is (nothing: the payload null). `voxmerin-devtool
// contract typescript` writes the pages' event contract from it.
//
// Events go to every window, except those the program sends to the window
// "main" alone. A payload is compact JSON.

#include <string_view>
#include <vector>

#include "voxmerin/frontend_contract/command_table.hpp"

namespace voxmerin::frontend_contract {

namespace events {
inline constexpr const char* home_changed = "desktop-home-changed";
inline constexpr const char* recognition_completed = "desktop-recognition-completed";
inline constexpr const char* history_changed = "desktop-history-changed";
inline constexpr const char* files_changed = "desktop-files-changed";
inline constexpr const char* file_batch_completed = "desktop-file-batch-completed";  // main only
inline constexpr const char* update_changed = "desktop-update-changed";
inline constexpr const char* update_dialog_requested = "desktop-update-dialog-requested";
inline constexpr const char* section_requested = "desktop-section-requested";
inline constexpr const char* quick_add_replacement_requested = "quick-add-replacement-requested";
inline constexpr const char* legacy_folder_ready = "legacy-folder-ready";                  // main only
inline constexpr const char* error_details_requested = "desktop-error-details-requested";  // main only
inline constexpr const char* widget_state = "widget-state";
inline constexpr const char* widget_audio_level = "widget-audio-level";
inline constexpr const char* notification_state = "notification-state";
}  // namespace events

struct EventSpec {
  std::string_view name;            // what the native side emits
  Surface surface = Surface::main;  // the page that listens
  std::string_view page_key;        // the page's name for the event ("homeChanged")
  const Shape* payload = nullptr;
};

const std::vector<EventSpec>& event_table();

}  // namespace voxmerin::frontend_contract
