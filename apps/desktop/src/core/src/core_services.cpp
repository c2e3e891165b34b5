/*
 * Turns failures into AppErrors for the user and records each one through CoreServices in the same
 * call. The unexpected variants send a report first, because the event id it returns goes into the
 * error they build; the expected variants write an error-level log line and pass no id. In all
 * four, the caller's code and message form the error, while operation and detail go to the log or
 * report and to the attached diagnostic.
 */
#include "voxmerin/core/core_services.hpp"

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/core/notification_item.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::core {

void emit_desktop_home_changed(CoreServices& core) {
  auto emitted = core.emit_ui_event(frontend_contract::events::home_changed, json::Value());
  // A failed emit is reported and its event id dropped, so the caller gets no sign of it.
  if (!emitted) (void)core.report_failure("desktop_home_changed_emit_failed", emitted.error());
}

AppError unexpected_app_error_from_message(CoreServices& core, std::string_view operation, std::string_view detail,
                                           std::string_view code, std::string_view message,
                                           std::source_location where) {
  auto event_id = core.report_failure(operation, detail, where);
  return app_error_with_diagnostic(unexpected_app_error(code, message, std::move(event_id)),
                                   diagnostic_from_message(operation, detail, where));
}

AppError unexpected_app_error_reported_owned(CoreServices& core, std::string_view operation, const AnyError& error,
                                             std::string_view error_text, std::string_view code,
                                             std::string_view message, std::source_location where) {
  // The report takes error_text, the diagnostic is built from `error` itself; the caller has to
  // pass a text that matches the error.
  auto event_id = core.report_error(operation, error, error_text, where);
  return app_error_with_diagnostic(unexpected_app_error(code, message, std::move(event_id)),
                                   diagnostic_from_error(operation, error, where));
}

AppError expected_app_error_with_log(CoreServices& core, std::string_view operation, std::string_view detail,
                                     std::string_view code, std::string_view message, std::source_location where) {
  // The log call takes no source location; `where` survives only in the diagnostic.
  core.log(AppLogLevel::error, operation, detail);
  return app_error_with_diagnostic(expected_app_error(code, message),
                                   diagnostic_from_message(operation, detail, where));
}

AppError expected_app_error_logged_owned(CoreServices& core, std::string_view operation, const AnyError& error,
                                         std::string_view error_text, std::string_view code, std::string_view message,
                                         std::source_location where) {
  core.log(AppLogLevel::error, operation, error_text);
  return app_error_with_diagnostic(expected_app_error(code, message), diagnostic_from_error(operation, error, where));
}

}  // namespace voxmerin::core
