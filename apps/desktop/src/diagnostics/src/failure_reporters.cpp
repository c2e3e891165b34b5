/*
 * Captures a failed operation as a diagnostic event and then logs it; the capture has to come
 * first because the log line carries the event id it returns, and the caller gets that same id
 * back.
 */
#include "voxmerin/diagnostics/failure_reporters.hpp"

#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"

namespace voxmerin {

std::optional<std::string> report_operation_message(const AppLogHandle& log, std::string_view operation,
                                                    std::string_view message, std::source_location where) {
  auto event_id = capture_diagnostic_event(message_diagnostic(operation, message, where), ReportLevel::error);
  log_error_event_with_report_id(log, operation, message, event_id);
  return event_id;
}

std::optional<std::string> report_operation_error(const AppLogHandle& log, std::string_view operation,
                                                  const AnyError& error, std::string_view error_text,
                                                  std::source_location where) {
  // The event is built from the error object, while error_text reaches only the log line, so the
  // two may be worded differently.
  auto event_id = capture_diagnostic_event(diagnostic_from_error(operation, error, where), ReportLevel::error);
  log_error_event_with_report_id(log, operation, error_text, event_id);
  return event_id;
}

}  // namespace voxmerin
