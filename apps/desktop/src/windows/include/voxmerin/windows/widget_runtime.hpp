#pragma once

// The widget at run time: shows, places and resizes it when the dictation
// state becomes visible, hides it 130 ms after the state turned hidden,
// hands every snapshot to the widget page by two routes (a page global with
// a DOM event, and the event "widget-state"), switches between the normal
// form (332 × 108, click-through) and the error form (332 × 180, takes the
// mouse), and opens the native error dialog for the page.
//
// The desktop UI synchronisation presents each snapshot once it passed the
// presentation gate (the UI synchronisation's claim_widget_revision); it
// runs on the main thread, so presentations never overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/windows/widget_window.hpp"

namespace voxmerin::windows {

inline constexpr const char* kWidgetSnapshotGlobal = "__VOXMERIN_WIDGET_SNAPSHOT__";
inline constexpr const char* kWidgetSnapshotDomEvent = "voxmerin-widget-snapshot";
inline constexpr const char* kWidgetAudioLevelGlobal = "__VOXMERIN_WIDGET_AUDIO_LEVEL__";
inline constexpr const char* kWidgetAudioLevelReadyGlobal = "__VOXMERIN_WIDGET_AUDIO_LEVEL_READY__";
inline constexpr const char* kWidgetPendingAudioLevelGlobal = "__VOXMERIN_WIDGET_PENDING_AUDIO_LEVEL__";
inline constexpr const char* kWidgetAudioLevelDomEvent = "voxmerin-widget-audio-level";
// Set by the page once it has drawn its visible look while shown unseen.
inline constexpr const char* kWidgetWarmedUpGlobal = "__VOXMERIN_WIDGET_WARMED_UP__";
inline constexpr const char* kWidgetErrorDialogTitle = "Voxmerin: ошибка виджета";
// How long the widget's page may take to draw its first frame unseen (a page
// that is still loading on a busy computer included).
inline constexpr std::chrono::milliseconds kWidgetFirstFrameLimit{60000};

// A text as a double-quoted JSON string literal.
std::string js_string_literal(std::string_view text);
// The script that installs the page-global level function (once per page).
std::string widget_audio_bridge_script();

class WidgetRuntime : public std::enable_shared_from_this<WidgetRuntime> {
 public:
  WidgetRuntime(WindowDisplay display, std::shared_ptr<WidgetLabels> labels);

  // Shows, places and hands over, or hides (deferred); an error text when
  // the window side failed. The caller has passed the presentation gate.
  Result<void, core::WindowError> present_widget_status(const WidgetSnapshot& snapshot);
  // Both routes to the page; the composite text of what failed.
  Result<void, std::string> emit_widget_snapshot(std::string_view label, const WidgetSnapshot& snapshot);

  // Has the live widget's page draw its first frame where nobody sees it, so
  // that the first showing is painted at once (a web view sets up its first
  // frame only once its window is shown, which takes a second or more on a
  // busy computer). Logged as "widget_first_frame_prepared".
  void prepare_first_frame();

  // Command widget_set_error_mode from the window `calling_label`.
  Result<void, std::string> set_widget_error_mode(std::string_view calling_label, bool enabled);
  // Command widget_present_error: the native dialog, for the live widget only.
  void show_widget_error_dialog(std::string_view calling_label, const AppError& error);

  bool visible() const { return visible_.load(std::memory_order_relaxed); }
  bool error_mode() const { return error_mode_.load(std::memory_order_relaxed); }

 private:
  Result<void, std::string> apply_widget_form(const std::string& label, bool error_form);
  void hide_later(const std::string& label, std::uint64_t revision);

  WindowDisplay display_;
  std::shared_ptr<WidgetLabels> labels_;
  std::atomic<std::uint64_t> last_presented_revision_{0};
  std::atomic<bool> visible_{false};
  std::atomic<bool> error_mode_{false};
};

}  // namespace voxmerin::windows
