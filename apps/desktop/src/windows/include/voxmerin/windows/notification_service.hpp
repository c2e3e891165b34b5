#pragma once

// The notification window and its service: one notice at a time in the
// bottom-right corner of the work area (392 logical pixels wide), with its
// countdown, pause on hover, closing sequence and the protocol with the
// notification page (ready, resize, hover, close, hidden, activate); the
// window's creation and placement; and the move to another window
// ("notification-recovery", then "notification-opaque") when a window fails,
// at most three windows per notice sequence.
//
//   auto service = std::make_shared<NotificationService>(display, main_window);
//   std::string id = service->show_notification(request);       // any thread
//   service->ready(id, generation);                              // page commands
//
// The window is made once the program is ready (preload_window) and kept
// for every later notice, so that a notice does not wait for a web page to
// start. A page shows a notice within 5 s of listening; a page still loading
// has 30 s from its window's creation to begin to listen (it asks for its
// snapshot), which a fresh page on a busy computer needs.
//
// The state changes under one lock on the calling thread; window work runs
// in steps posted to the main thread, each of which re-checks the shutdown
// flag and the generation it was posted for. The timer threads
// ("voxmerin-notification-timeout", "voxmerin-notification-hide") only sleep
// and then post.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/windows/main_window.hpp"
#include "voxmerin/windows/notification_records.hpp"
#include "voxmerin/windows/window_display.hpp"

namespace voxmerin::windows {

inline constexpr double kNotificationWidth = 392;
inline constexpr double kNotificationContentHeight = 144;  // a new window: 392 × 176

inline constexpr const char* kNotificationLabel = "notification";
inline constexpr const char* kNotificationRecoveryLabel = "notification-recovery";
inline constexpr const char* kNotificationOpaqueLabel = "notification-opaque";

// What became of a notice, for the caller that asked to be told.
enum class NotificationOutcome { shown = 0, failed = 1, dismissed = 2 };
using NotificationOutcomeCallback = std::function<void(const std::string& id, NotificationOutcome outcome)>;

// The display duration: none → 7 s, held within 5 to 30 s.
std::chrono::milliseconds notification_display_duration(std::optional<std::chrono::milliseconds> requested);
// The content height of a resize: not finite → 144, else rounded and held within 96 to 360.
double notification_content_height(double height);
// The window's logical top-left corner for content `content_height`: its
// right and bottom edges on the work area's; "monitor scale factor must be positive".
Result<LogicalPoint, std::string> notification_position_in_work_area(const WorkArea& area, double scale,
                                                                     double content_height);
// The settings control a section request focuses for this notice: the
// empty-result switch for the no-speech notice, else none.
std::optional<std::string> notification_settings_target(const NotificationItem& item);
// The payload of "desktop-section-requested".
std::string section_request_json(std::string_view section, const std::optional<std::string>& settings_target);

class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  NotificationService(WindowDisplay display, std::shared_ptr<MainWindow> main_window);
  ~NotificationService();

  // ---- for the rest of the program (any thread; never fail)
  // Builds the window of the current label, hidden, when there is none and
  // no notice is under way, so that its page is loaded before the first
  // notice (on a busy computer a fresh page takes seconds). A failure is
  // logged ("notification_window_preload_failed") and the window dropped.
  void preload_window();
  std::string show_notification(const NotificationRequest& request, NotificationOutcomeCallback callback = {});
  void dismiss_notification_by_id(std::string_view id);

  // ---- for the page commands (any thread; a stale call changes nothing)
  bool notification_call_is_current(std::string_view id, std::uint64_t generation, std::string_view label);
  void ready(std::string_view id, std::uint64_t generation);
  // The page painted its first frame on screen after the ready step showed
  // the window: the countdown is counted from here (it began at the showing,
  // which stands when this report never comes).
  void painted(std::string_view id, std::uint64_t generation);
  void resize(std::string_view id, std::uint64_t generation, double height);
  void hover(std::string_view id, std::uint64_t generation, bool hovering);
  void close(std::string_view id, std::uint64_t generation, std::string_view label);
  void hidden(std::string_view id, std::uint64_t generation, std::string_view label);
  // notification_activate: Ok (null), or the AppError.
  Result<void, AppError> activate(std::string_view id, std::uint64_t generation, std::string_view label);
  NotificationSnapshot notification_snapshot();
  NotificationSnapshot notification_snapshot_for_window(std::string_view label);

  // Tests: the current window label and how many windows the sequence tried.
  std::string current_label();
  std::size_t attempt_count();

  struct State;

 private:
  enum class Stage {
    dispatch,
    position,
    create,
    configure,
    prepare,
    emit,
    show,
    resize,
    repaint,
    timer,
    ready_timeout,
    cleanup
  };
  struct Failure {
    Stage stage;
    std::string text;
  };

  void post_step(std::uint64_t generation, std::function<void()> step);
  // The two checks every main-thread step makes first.
  bool step_applies(std::uint64_t generation);
  void prepare_window(std::uint64_t generation);
  Result<LogicalPoint, Failure> primary_position();
  std::optional<Failure> create_window(std::uint64_t generation, const std::string& label);
  std::optional<Failure> build_window(const std::string& label, LogicalPoint point, bool opaque);
  std::optional<Failure> place_window(const std::string& label, double content_height);
  std::optional<Failure> emit_state(const NotificationSnapshot& snapshot);
  void ready_step(const std::string& id, std::uint64_t generation);
  void painted_step(const std::string& id, std::uint64_t generation);
  void resize_step(const std::string& id, std::uint64_t generation, double height);
  void hover_step(const std::string& id, std::uint64_t generation, bool hovering);
  void timeout_step(const std::string& id, std::uint64_t token, std::uint64_t generation);
  void closing_step(const std::string& id, std::uint64_t generation, const NotificationSnapshot& snapshot);
  void finish_closing(const std::string& id, std::optional<std::uint64_t> generation, std::string_view label);
  void finished_step(const NotificationSnapshot& snapshot);
  void closing_failed(const std::string& id, std::uint64_t generation, const Failure& failure);
  std::optional<Failure> start_timeout_thread(const std::string& id, std::chrono::nanoseconds after,
                                              std::uint64_t token);
  std::optional<Failure> start_hide_thread(const std::string& id);
  void route_failure(const std::string& id, std::uint64_t generation, const Failure& failure);
  void recover(const std::string& id, std::uint64_t generation, const Failure& failure);
  void fail_terminally(std::uint64_t generation, const Failure& failure);
  void hide_current_window();
  void clear_for_shutdown();

  WindowDisplay display_;
  std::shared_ptr<MainWindow> main_window_;
  std::shared_ptr<State> state_;
};

}  // namespace voxmerin::windows
