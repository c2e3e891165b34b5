#pragma once

// The user-facing AppError of an update failure: codes, Russian texts, which
// failures are expected (connection kinds and temporary HTTP statuses: only
// logged) and which are unexpected (reported, with the report's event id).
//
//   AppError e = app_error_for_update_step(UpdateOperation::Download, failure, &log, "update_download_failed");
//   AppError c = app_error_for_update_command(log, UpdateOperation::Check, "update_check_command_failed", text);
//
// Where the application state (its log and reporting) is not available, pass
// no log: nothing is logged or reported and unexpected errors carry no event id.

#include <string_view>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_log.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::app_update {

// The channel switch counts as Check.
enum class UpdateOperation : std::uint8_t { Check, Download, Install };

// "update_check_failed", "update_download_failed", "update_install_failed".
std::string_view update_operation_failed_code(UpdateOperation operation);

// The mapping alone: no log line, no report, no event id.
AppError app_error_for_update_step_unreported(UpdateOperation operation, const UpdateFailure& failure);

// Expected cases write one "error" record under `event_name`; unexpected ones
// are reported under `event_name` (which also writes the error line).
AppError app_error_for_update_step(UpdateOperation operation, const UpdateFailure& failure, const AppLogHandle* log,
                                   std::string_view event_name);

// A failure known only as text: always the operation's unexpected error,
// reported under `report_name`.
AppError app_error_for_update_command(const AppLogHandle& log, UpdateOperation operation, std::string_view report_name,
                                      std::string_view failure_text);
AppError app_error_for_install_failure(UpdateOperation operation, std::string_view failure_text,
                                       const AppLogHandle* log, std::string_view report_name);

}  // namespace voxmerin::app_update
