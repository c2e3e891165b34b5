#pragma once

// The desktop user-interface synchronisation: after a visible change of
// AppState the main window is told to refresh ("desktop-home-changed"), the
// tray's "start-recording" and "stop-recording" items are enabled or
// disabled, and the widget is shown, updated or hidden. Any thread may
// request one; the work runs on the main thread, reads the state afresh and
// is never merged with another request. The widget never goes back to an
// older revision.
//
// Every request is logged ("desktop_ui_sync_requested", "_started",
// "_applying", "_finished") with the message "desktop UI synchronization"
// and seven fields.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app_state.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin::app_core {

inline constexpr const char* kStartRecordingItem = "start-recording";
inline constexpr const char* kStopRecordingItem = "stop-recording";

// What a synchronisation touches besides AppState.
class UiSyncSurface {
 public:
  virtual ~UiSyncSurface() = default;
  // Queues `task` for the main thread; an error once the loop is gone.
  virtual Result<void, std::string> post_to_main(std::function<void()> task) = 0;
  // The registered AppState, or null.
  virtual std::shared_ptr<AppState> app_state() = 0;
  // "desktop-home-changed" to every window (a failure is reported, not returned).
  virtual void emit_home_changed() = 0;
  // The showWidget setting.
  virtual bool show_widget() = 0;
  virtual Result<void, core::WindowError> set_menu_item_enabled(const std::string& item, bool enabled) = 0;
  // Emits "widget-state" with the snapshot and shows or hides the widget.
  virtual Result<void, core::WindowError> present_widget(const WidgetSnapshot& snapshot) = 0;
};

struct MenuEnablement {
  bool start = false;
  bool stop = false;
  bool operator==(const MenuEnablement&) const = default;
};
// The menu table, read from a record under its lock.
MenuEnablement menu_enablement_of(const recording::DictationRecord& record);
// The status table of the widget, read from a record under its lock;
// `recording_id` gets the id of Starting and Recording.
WidgetSnapshot widget_snapshot_of(const recording::DictationRecord& record,
                                  std::optional<std::uint64_t>* recording_id = nullptr);

enum class UiSyncApplied { applied, stale };
using UiSyncOutcome = std::variant<UiSyncApplied, std::string>;  // the string: the joined error texts

struct UiSyncRequest {
  std::uint64_t ui_request_id = 0;
  MonotonicTime requested_at;
  std::optional<MonotonicTime> started_at;
  std::optional<WidgetSnapshot> snapshot;
  std::optional<std::uint64_t> recording_id;
};

// Runs on the main thread: home event, menu items, widget.
UiSyncOutcome apply_desktop_ui_sync(AppState& state, UiSyncSurface& surface, UiSyncRequest& request,
                                    const AppLogHandle& log);

class DesktopUiSync {
 public:
  DesktopUiSync(AppLogHandle log, UiSyncSurface& surface) : log_(std::move(log)), surface_(surface) {}

  // From any thread; returns at once.
  void request();
  // The id the next request will take.
  std::uint64_t next_request_id() const { return counter_.load(); }

 private:
  void run_on_main(UiSyncRequest request);

  AppLogHandle log_;
  UiSyncSurface& surface_;
  std::atomic<std::uint64_t> counter_{1};
};

// The one record of a synchronisation step (exposed for tests).
void log_ui_sync_event(const AppLogHandle& log, std::string_view event, const UiSyncRequest& request,
                       std::string_view outcome);

}  // namespace voxmerin::app_core
