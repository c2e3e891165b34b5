#pragma once

// The services of the application core that every runtime and worker is
// handed: the application log, the failure reporter, the error notice, the
// main thread, user-interface events and the shutdown flag.
//
// The application core implements it once over its log handle, its error
// reporting, the notification window and the shell; tests use
// testing::FakeCoreServices. A runtime's own Host interface keeps only the
// calls of its domain.
//
//   core.log(AppLogLevel::info, "hotkey_listener_restarted", "trigger=resume");
//   AppError e = unexpected_app_error("hotkey_start_failed", "Не удалось ...",
//                                     core.report_failure("hotkey_start_failed", detail));
//   core.notify_error(e);
//   emit_desktop_home_changed(core);
//   AppError e2 = expected_app_error_with_log(core, "settings_save_failed", text, code, message);
//
// Every call may come from any thread.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/json/value.hpp"

namespace voxmerin {
class AnyError;   // voxmerin/diagnostic_model/classify.hpp
struct AppError;  // voxmerin/records/app_error.hpp
}  // namespace voxmerin

namespace voxmerin::core {

struct Notice;  // voxmerin/core/notification_item.hpp

class CoreServices {
 public:
  virtual ~CoreServices() = default;

  // ---- application log: one record; a failure stays in the log's own state.
  virtual void log(AppLogLevel level, std::string_view event, std::string_view message,
                   std::optional<LogFields> fields = std::nullopt) = 0;

  // ---- failure report: a failure given as text (or as an error and its
  // text) is classified into its Diagnostic, reported, and one "error" line
  // naming the report is logged. The report's event id; none when reporting
  // is off or failed. `where` is where the failure was captured.
  virtual std::optional<std::string> report_failure(std::string_view operation, std::string_view detail,
                                                    std::source_location where = std::source_location::current()) = 0;
  virtual std::optional<std::string> report_error(std::string_view operation, const AnyError& error,
                                                  std::string_view error_text,
                                                  std::source_location where = std::source_location::current()) = 0;
  // An error shown to the user but not reported: one "error" line with the
  // error and the Diagnostic classified from `detail`.
  virtual void log_app_error(std::string_view event, std::string_view detail, const AppError& error) = 0;

  // ---- notify: a notice of the notification window (the information sound
  // first when notification sounds are on); notify_error shows the error's
  // own notice (error_notification_item).
  virtual void notify(const Notice& item) = 0;
  virtual void notify_error(const AppError& error) = 0;

  // ---- the main thread: runs tasks in posting order; fails once the event
  // loop has ended (the task is then dropped, never run).
  virtual Result<void, std::string> post_to_main_thread(std::function<void()> task) = 0;

  // ---- user-interface events to all windows ("desktop-home-changed", ...).
  virtual Result<void, std::string> emit_ui_event(std::string_view event, json::Value payload) = 0;

  // ---- the program's stop: true from the stop's first step on. The program
  // has one stop signal (a CancelToken the application core owns); this
  // reads it.
  virtual bool shutting_down() const = 0;
};

// Emits "desktop-home-changed" (payload null). Never fails toward the caller:
// a failed emit is reported as "desktop_home_changed_emit_failed".
void emit_desktop_home_changed(CoreServices& core);

// The AppError builders that need the log and the reporter. The two of kind
// "unexpected" first report the failure and carry its event id; the two of
// kind "expected" first write an "error" record whose event is the operation
// and whose message is the failure's text. All four attach a Diagnostic of
// the operation.
AppError unexpected_app_error_from_message(CoreServices& core, std::string_view operation, std::string_view detail,
                                           std::string_view code, std::string_view message,
                                           std::source_location where = std::source_location::current());
AppError unexpected_app_error_reported_owned(CoreServices& core, std::string_view operation, const AnyError& error,
                                             std::string_view error_text, std::string_view code,
                                             std::string_view message,
                                             std::source_location where = std::source_location::current());
AppError expected_app_error_with_log(CoreServices& core, std::string_view operation, std::string_view detail,
                                     std::string_view code, std::string_view message,
                                     std::source_location where = std::source_location::current());
AppError expected_app_error_logged_owned(CoreServices& core, std::string_view operation, const AnyError& error,
                                         std::string_view error_text, std::string_view code, std::string_view message,
                                         std::source_location where = std::source_location::current());

}  // namespace voxmerin::core
