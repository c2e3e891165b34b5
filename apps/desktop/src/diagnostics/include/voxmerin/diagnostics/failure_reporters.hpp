#pragma once

// The common way to handle a failure the user should not see as a crash but
// the developers must learn about: build its diagnostic, send a report, write
// one "error" line to the application log naming the report's event id, and
// give the event id back for the AppError the caller shows.
//
//   auto id = report_operation_error(log, "settings_save_failed", io_error, io_error.display());
//   auto id = report_operation_message(log, "desktop_home_changed_emit_failed", text);
//   return unexpected_app_error("desktop_home_changed_emit_failed", "Не удалось ...", id);

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin {

// `error` with its chain of sources is classified into the report's causes;
// `error_text` (its display text, without the sources) is the log message.
std::optional<std::string> report_operation_error(const AppLogHandle& log, std::string_view operation,
                                                  const AnyError& error, std::string_view error_text,
                                                  std::source_location where = std::source_location::current());

std::optional<std::string> report_operation_message(const AppLogHandle& log, std::string_view operation,
                                                    std::string_view message,
                                                    std::source_location where = std::source_location::current());

}  // namespace voxmerin
