#pragma once

// The events the native side sends to the web views, and two reply records
// whose written forms belong to the application core: the home snapshot
// (desktop_get_home, desktop_retry_last_insertion) and the AI provider test
// result (desktop_test_ai).
//
// Events go to every window, except the three that only the window "main"
// receives (kMainOnlyEvents). A payload is compact JSON, "null" when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/json/json.hpp"
#include "voxmerin/records/data_file.hpp"

namespace voxmerin::app_core {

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

struct HomeSnapshot {
  DictationState dictationState = DictationState::Ready;
  std::string hotkey;
  HotkeyMode hotkeyMode = HotkeyMode::Hold;
  std::string recognitionLanguage = "Русский";
  std::string microphoneLabel;
  std::optional<LastDictation> lastDictation;
  std::uint64_t todayWords = 0;
  std::uint64_t todaySavedTimeMs = 0;
  bool operator==(const HomeSnapshot&) const = default;
};
std::string serialize_home_snapshot(const HomeSnapshot& snapshot);

struct AiProviderTestFailure {
  std::string title;
  std::string recovery;
  std::optional<std::uint16_t> httpStatus;
  std::optional<std::string> raw;
  std::string code;
};
// {"status":"ok"} without a failure; otherwise status "failed" and the keys
// title, recovery, httpStatus, raw, code (nulls written).
std::string serialize_ai_provider_test_result(const std::optional<AiProviderTestFailure>& failure);

}  // namespace voxmerin::app_core

namespace voxmerin {

template <>
struct json::Record<app_core::HomeSnapshot> {
  using T = app_core::HomeSnapshot;
  static constexpr std::string_view name = "HomeSnapshot";
  static constexpr auto fields =
      std::tuple{json::required("dictationState", &T::dictationState), json::required("hotkey", &T::hotkey),
                 json::required("hotkeyMode", &T::hotkeyMode),
                 json::required("recognitionLanguage", &T::recognitionLanguage),
                 json::required("microphoneLabel", &T::microphoneLabel),
                 json::required("lastDictation", &T::lastDictation), json::required("todayWords", &T::todayWords),
                 json::required("todaySavedTimeMs", &T::todaySavedTimeMs)};
};

}  // namespace voxmerin
