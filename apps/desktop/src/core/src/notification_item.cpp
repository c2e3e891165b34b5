/*
 * Builds the notice for an AppError: seven seconds, not persistent, Error severity for the
 * Unexpected kind and Warning for any other.
 */
#include "voxmerin/core/notification_item.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {

Notice error_notification_item(const AppError& error) {
  Notice item;
  item.message = error.message;
  item.error = error;
  item.display_seconds = 7;
  item.persistent = false;
  item.severity = error.kind == AppErrorKind::Unexpected ? NotificationSeverity::Error : NotificationSeverity::Warning;
  return item;
}

}  // namespace voxmerin::core
