#pragma once

// AppError: the one error record that front-end commands return and that
// notices, file items and the update status carry towards the front end.
// What the user is told (message, recovery) apart from what support needs
// (code, report event id, diagnostic).
//
//   auto id = report_operation_error(log, "settings_save_failed", error);
//   AppError e = app_error_with_recovery(
//       unexpected_app_error("settings_save_failed", "Не удалось сохранить настройки.", id),
//       "Попробуйте ещё раз.");
//
// Text form (write_app_error_json, with the record): code, kind, message, recovery, eventId
// (null when absent), then diagnostic only when present. Value form
// (app_error_to_json_value): the same keys, sorted.

#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/json/value.hpp"
#include "voxmerin/json/writer.hpp"

namespace voxmerin {

// The record itself (AppError), its compact text writer
// write_app_error_json(error) and its reader deserialize_app_error_value live
// with the program's records.

AppError expected_app_error(std::string_view code, std::string_view message);
AppError unexpected_app_error(std::string_view code, std::string_view message, std::optional<std::string> event_id);
AppError app_error_with_recovery(AppError error, std::string_view recovery);
AppError app_error_with_diagnostic(AppError error, Diagnostic diagnostic);

// The value form: the keys sorted, as a command rejection carries it. In a
// document being written, `w.field("error", e)` writes the text form.
json::Value app_error_to_json_value(const AppError& error);

// One "error" record without fields; the message gets
// "; sentry_event_id=<id>" appended when an event id is given. Never fails.
void log_error_event_with_report_id(const AppLogHandle& log, std::string_view event, std::string_view message,
                                    const std::optional<std::string>& event_id);

}  // namespace voxmerin
