#pragma once

// One notice as the program asks for it (the notification window keeps its
// own item): its text, the error it shows, the action behind its button,
// how long it stays and its severity.

#include <cstdint>
#include <optional>
#include <string>

#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {

struct Notice {
  std::string message;
  std::optional<AppError> error;
  std::optional<NotificationAction> action;
  std::optional<std::uint32_t> display_seconds;  // none: 7; others held within 5..30
  bool persistent = false;
  NotificationSeverity severity = NotificationSeverity::Info;
  bool operator==(const Notice&) const = default;
};

// The item shown for an error: its message, the error attached, warning for
// an expected and error for an unexpected one.
Notice error_notification_item(const AppError& error);

}  // namespace voxmerin::core
