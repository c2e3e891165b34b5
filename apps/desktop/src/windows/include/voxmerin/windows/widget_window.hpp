#pragma once

// The widget window: how one creation attempt builds it (label, colours,
// flags), the native steps applied right after the build, the rule that
// places it on the primary monitor, and the bounded creation at start-up
// (attempts `widget`, `widget-retry`, `widget-opaque`, the waited clean-up of
// a failed window, the WidgetReport handed to the start-up continuation).
//
//   auto widget = std::make_shared<WidgetWindows>(display, [&] { feed.clear_widget_audio_stream(); });
//   widget->run_widget_startup([](bool failed, WidgetReport report) { ... });   // main thread
//   widget->live_label();   // "widget" once attempt 1 succeeded
//
// The start, every attempt, every continuation and the release run on the
// main thread; the thread "widget-cleanup" only waits, sleeps and posts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/windows/creation_diagnostics.hpp"
#include "voxmerin/windows/window_display.hpp"

namespace voxmerin::windows {

inline constexpr double kWidgetWidth = 332;
inline constexpr double kWidgetHeight = 108;
inline constexpr double kWidgetErrorHeight = 180;
inline constexpr std::size_t kWidgetAttempts = 3;

// "widget", "widget-retry", "widget-opaque" for attempts 1 to 3; "" otherwise.
std::string_view widget_label(int index);

// Which widget window is live (the attempt that succeeded) and which is
// being built; 0 for none. Written on the main thread, read anywhere.
struct WidgetLabels {
  std::atomic<std::uint8_t> live_attempt{0};
  std::atomic<std::uint8_t> attempt_under_construction{0};

  std::optional<std::string> live_label() const;
  std::optional<std::string> under_construction_label() const;
};

// The top-left logical point of a widget `height` high: centred on the work
// area, its bottom edge 34 logical pixels above the work area's bottom.
LogicalPoint widget_position_in_work_area(const Monitor& monitor, double height);
// The same on the primary monitor; "primary monitor is unavailable" when there is none.
Result<LogicalPoint, std::string> widget_position_on_primary_monitor(WindowShell& shell, double height);

// "widget.<stage>: <error>".
std::string widget_creation_failure_text(const WidgetCreationError& failure);

// Builds the hidden widget window of attempt `index` at `point`.
Result<void, WidgetCreationError> build_widget_window(WindowShell& shell, WidgetLabels& labels, LogicalPoint point,
                                                      int index, const CauseList& captured);
// The native steps after the build: handle, style (no taskbar, never
// activated, mouse passes through), frame refresh.
Result<void, WidgetCreationError> apply_widget_native_styles(WindowShell& shell, std::string_view label,
                                                             const CauseList& captured);

struct WidgetHarnessOutcome {
  bool built = false;
  std::optional<WidgetCreationError> failure;
  CapturedRuntime captured;
};
// The build and the native steps inside a runtime capture.
WidgetHarnessOutcome create_widget_window_with_capture(const WindowDisplay& display, WidgetLabels& labels,
                                                       LogicalPoint point, int index);

// A detail line: whole up to 4096 characters, else the first 4080 and "… [обрезано]".
std::string limit_detail_text(std::string_view text);
WidgetReport build_widget_report(const std::vector<WidgetAttempt>& attempts, const std::vector<std::string>& details,
                                 std::string_view app_version, bool failed);

using WidgetStartupCompletion = std::function<void(bool failed, WidgetReport report)>;

class WidgetWindows : public std::enable_shared_from_this<WidgetWindows> {
 public:
  // `clear_audio_stream` drops the widget's level channel registration.
  WidgetWindows(WindowDisplay display, std::function<void()> clear_audio_stream,
                std::shared_ptr<WidgetLabels> labels = std::make_shared<WidgetLabels>());

  const WindowDisplay& display() const { return display_; }
  const std::shared_ptr<WidgetLabels>& labels() const { return labels_; }

  // Main thread: creates the widget; `completion` is called at most once.
  void run_widget_startup(WidgetStartupCompletion completion);
  // The application exits: the completion is dropped, later steps do nothing.
  void release_widget_startup_on_exit();

  struct State;

 private:
  enum class AttemptOutcome { success, failed, cleanup_pending, not_pending };
  void run_attempts_from(const std::shared_ptr<State>& state, int first);
  AttemptOutcome run_attempt(const std::shared_ptr<State>& state, int index);
  void record_cleanup_request(State& state, const Result<void, std::string>& request, CleanupState value);
  void schedule_continuation(const std::shared_ptr<State>& state, int index, bool forced);
  void continue_after_cleanup(const std::shared_ptr<State>& state, int index, bool forced);
  void finish(const std::shared_ptr<State>& state, bool failed, int expected_index);

  WindowDisplay display_;
  std::function<void()> clear_audio_stream_;
  std::shared_ptr<WidgetLabels> labels_;
  std::mutex registration_mutex_;
  std::weak_ptr<State> registered_;
};

}  // namespace voxmerin::windows
