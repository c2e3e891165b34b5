#pragma once

// The notification window and its service: one notice at a time in the
// bottom-right corner of the work area (392 logical pixels wide), with its
// countdown, pause on hover, closing sequence and the protocol with the
// notification page (ready, resize, hover, close, hidden, activate); the
// window's creation and placement; recovery after a failed window into
// another label (at most three windows per notice sequence, the third one
// opaque) and the reports "notification_recovered",
// "notification_recovery_failed", "notification_close_failed".
//
//   auto service = std::make_shared<NotificationService>(display, main_window);
//   std::string id = service->show_notification(request);       // any thread
//   service->ready(id, generation);                              // page commands
//
// The state changes under one lock on the calling thread; window work runs
// in steps posted to the main thread, each of which re-checks the shutdown
// flag and the generation it was posted for. Timer threads
// ("voxmerin-notification-timeout", "-hide", "-cleanup") only sleep or wait
// and then post.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/windows/main_window.hpp"
#include "voxmerin/windows/notification_records.hpp"
#include "voxmerin/windows/window_display.hpp"

namespace voxmerin::windows {

inline constexpr const char* kNotificationStateEvent = "notification-state";
inline constexpr const char* kSectionRequestedEvent = "desktop-section-requested";
inline constexpr const char* kUpdateDialogRequestedEvent = "desktop-update-dialog-requested";
inline constexpr double kNotificationWidth = 392;
inline constexpr double kNotificationContentHeight = 144;  // a new window: 392 × 176

// "notification", "notification-recovery", "notification-opaque".
inline constexpr const char* kNotificationLabel = "notification";
inline constexpr const char* kNotificationRecoveryLabel = "notification-recovery";
inline constexpr const char* kNotificationOpaqueLabel = "notification-opaque";

// What became of a notice, for the caller that asked to be told.
enum class NotificationOutcome { shown = 0, failed = 1, dismissed = 2 };
using NotificationOutcomeCallback = std::function<void(const std::string& id, NotificationOutcome outcome)>;

// A failure in the life of a notification window: its facts and a message.
struct NotificationFailure {
  NotificationFailureFacts facts;
  std::string message;
};
NotificationFailure build_notification_failure_facts(NotificationStage stage, const AnyError& error,
                                                     std::string_view text);
NotificationFailure notification_failure_from_message(NotificationStage stage, std::string_view text);

// The report of a recovery, a terminal failure or a failed closing.
NotificationReport build_notification_report(const NotificationFailure& primary,
                                             const std::optional<NotificationFailure>& second,
                                             NotificationCleanupState cleanup_state,
                                             NotificationRecoveryOutcome outcome);
void attach_notification_hide_failure(NotificationReport& report, const NotificationFailure& hide);

// The display duration: none → 7 s, held within 5 to 30 s.
std::chrono::nanoseconds notification_display_duration(std::optional<std::chrono::nanoseconds> requested);
// The content height of a resize: not finite → 144, else rounded and held within 96 to 360.
double notification_content_height(double height);
// The window's logical top-left corner for content `content_height`: its
// right and bottom edges on the work area's; "monitor scale factor must be positive".
Result<LogicalPoint, std::string> notification_position_in_work_area(const WorkArea& area, double scale,
                                                                    double content_height);
// The labels a recovery tries after the failed one, in order.
std::pair<std::string_view, std::string_view> notification_recovery_choices(std::string_view failed_label);

// The five page commands' failures: log event of a failed blocking task,
// AppError code and message.
struct NotificationCommandFailure {
  std::string_view log_event, code, message;
};
std::optional<NotificationCommandFailure> notification_command_failure(std::string_view command);
// The AppError of a failed blocking task of `command`: reported under its log event.
AppError notification_command_error(WindowsHost& host, std::string_view command, std::string_view text);

class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  NotificationService(WindowDisplay display, std::shared_ptr<MainWindow> main_window);

  // ---- for the rest of the program (any thread; never fail)
  std::string show_notification(const NotificationRequest& request, NotificationOutcomeCallback callback = {});
  void dismiss_notification_by_id(std::string_view id);

  // ---- for the page commands
  bool notification_call_is_current(std::string_view id, std::uint64_t generation, std::string_view label);
  void ready(std::string id, std::uint64_t generation);
  void resize(std::string id, std::uint64_t generation, double height);
  void hover(std::string id, std::uint64_t generation, bool hovering);
  void close(std::string_view id, std::uint64_t generation, std::string_view label);
  void hidden(std::string_view id, std::uint64_t generation, std::string_view label);
  // notification_activate: null (Ok), or the AppError.
  Result<void, AppError> activate(std::string_view id, std::uint64_t generation, std::string_view label);
  NotificationSnapshot notification_snapshot();
  NotificationSnapshot notification_snapshot_for_window(std::string_view label);

  // ---- window work (main thread)
  void prepare_notification_window(std::uint64_t generation);
  Result<void, NotificationFailure> emit_notification_state(const NotificationSnapshot& snapshot);
  Result<void, NotificationFailure> place_notification_window(const std::string& label, double content_height);
  Result<void, NotificationFailure> hide_current_notification_window();

  // ---- recovery
  void start_notification_recovery(std::string id, std::uint64_t generation, NotificationFailure failure);
  void fail_notification_terminally(std::uint64_t generation, NotificationFailure failure);
  void fail_notification_if_current(std::uint64_t phase_generation, NotificationFailure failure);

  // Tests: the current window label and how many windows the sequence tried.
  std::string current_label();
  std::vector<NotificationAttempt> attempts();

  struct State;

 private:
  using Clock = std::chrono::steady_clock;
  void post_step(std::uint64_t generation, NotificationStage stage, std::function<void()> step);
  bool clear_if_shutting_down();
  void show_step(std::uint64_t generation);
  void ready_step(const std::string& id, std::uint64_t generation);
  void resize_step(const std::string& id, std::uint64_t generation, double height);
  void hover_step(const std::string& id, std::uint64_t generation, bool hovering);
  void timeout_step(const std::string& id, std::uint64_t token, std::uint64_t generation);
  void closing_step(const std::string& id, std::uint64_t generation, NotificationSnapshot snapshot);
  void finish_closing(const std::string& id, bool from_page, std::uint64_t generation, std::string_view label);
  void finished_step(NotificationSnapshot snapshot);
  void apply_closing_failure(const std::string& id, std::uint64_t generation, NotificationFailure failure);
  Result<void, NotificationFailure> start_timeout_thread(const std::string& id, std::chrono::nanoseconds after,
                                                         std::uint64_t token);
  Result<void, NotificationFailure> start_hide_thread(const std::string& id);
  void close_taken(std::optional<std::pair<NotificationOutcomeCallback, std::string>> taken,
                   const NotificationSnapshot& snapshot);
  Result<void, NotificationFailure> create_window(const std::string& label, LogicalPoint point, bool opaque);
  void end_recovery_with(std::uint64_t phase_generation, NotificationFailure failure);
  void cleanup_continuation(std::uint64_t phase_generation, bool had_handle, std::optional<NativeHandle> handle);
  void report(std::string_view operation, const NotificationReport& report);
  Result<void, std::string> open_update_dialog(const std::string& version);

  WindowDisplay display_;
  std::shared_ptr<MainWindow> main_window_;
  std::shared_ptr<State> state_;
};

}  // namespace voxmerin::windows
