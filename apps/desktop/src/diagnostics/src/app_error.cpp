/*
 * Builds the application's error values and writes error events to the application log. An error
 * starts as expected or unexpected; the two wrappers take it by value, set the recovery text or
 * the diagnostic and hand it back, so the calls can be nested.
 */
#include "voxmerin/diagnostics/app_error.hpp"

#include "voxmerin/json/codec.hpp"

namespace voxmerin {

AppError expected_app_error(std::string_view code, std::string_view message) {
  return AppError{std::string(code), AppErrorKind::Expected, std::string(message),
                  std::nullopt,      std::nullopt,           std::nullopt};
}

AppError unexpected_app_error(std::string_view code, std::string_view message, std::optional<std::string> event_id) {
  return AppError{std::string(code), AppErrorKind::Unexpected, std::string(message),
                  std::nullopt,      std::move(event_id),      std::nullopt};
}

AppError app_error_with_recovery(AppError error, std::string_view recovery) {
  error.recovery = std::string(recovery);
  return error;
}

AppError app_error_with_diagnostic(AppError error, Diagnostic diagnostic) {
  error.diagnostic = std::move(diagnostic);
  return error;
}

// An error that cannot be serialised becomes a JSON string holding the codec's message, so the
// caller gets a value either way.
json::Value app_error_to_json_value(const AppError& e) {
  auto value = json::to_value(e);
  if (!value) return json::Value(value.error().message);
  return std::move(*value);
}

void log_error_event_with_report_id(const AppLogHandle& log, std::string_view event, std::string_view message,
                                    const std::optional<std::string>& event_id) {
  // Logging here is best effort: with no valid time the event is dropped, and a failed write is
  // ignored.
  auto now = app_log_time_ms_now(log);
  if (!now) return;
  const std::string text = event_id ? std::string(message) + "; sentry_event_id=" + *event_id : std::string(message);
  (void)write_app_log_record(log, *now, AppLogLevel::error, event, text);
}

}  // namespace voxmerin
