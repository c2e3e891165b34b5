#pragma once

// The names of the events the native side sends to the web views.
//
// Events go to every window, except the three that only the window "main"
// receives (is_main_only_event). A payload is compact JSON, "null" when empty.

#include <string_view>

namespace voxmerin::core {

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
inline constexpr const char* legacy_folder_ready = "legacy-folder-ready";                    // main only
inline constexpr const char* error_details_requested = "desktop-error-details-requested";  // main only
inline constexpr const char* widget_state = "widget-state";
inline constexpr const char* widget_audio_level = "widget-audio-level";
inline constexpr const char* notification_state = "notification-state";
}  // namespace events

// True for the events only the window "main" receives.
bool is_main_only_event(std::string_view event);

}  // namespace voxmerin::core
