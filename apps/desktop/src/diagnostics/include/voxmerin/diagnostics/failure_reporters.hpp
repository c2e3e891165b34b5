#pragma once

// The common way to handle a failure the user should not see as a crash but
// the developers must learn about: build its diagnostic, send a report, write
// one "error" line to the application log naming the report's event id, and
// give the event id back for the AppError the caller shows.
//
//   auto id = report_operation_message(log, "desktop_home_changed_emit_failed", text);
//   return unexpected_app_error("desktop_home_changed_emit_failed", "Не удалось ...", id);

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin {

std::optional<std::string> report_operation_message(const AppLogHandle& log, std::string_view operation,
                                                    std::string_view message,
                                                    std::source_location where = std::source_location::current());

}  // namespace voxmerin
