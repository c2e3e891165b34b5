#pragma once

// The program's notices as the rest of the program asks for them
// (NotificationRequest, with its optional NotificationAction). The
// notification page receives them as NotificationItem inside a
// NotificationSnapshot (event "notification-state"; records of
// voxmerin/records/frontend_results.hpp).
//
//   NotificationRequest hint;
//   hint.message = "Чтобы снова открыть приложение — нажмите на иконку в трее";
//   hint.action = NotificationAction{NotificationActionKind::openMain, {}};
//   hint.duration = std::chrono::seconds(5);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/records/app_error.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::windows {

// One notice asked for.
struct NotificationRequest {
  std::string message;
  std::optional<AppError> error;
  std::optional<NotificationAction> action;
  // None: 7 s; others are held within 5 to 30 s.
  std::optional<std::chrono::milliseconds> duration;
  bool persistent = false;
  NotificationSeverity severity = NotificationSeverity::Info;
  bool operator==(const NotificationRequest&) const = default;
};

}  // namespace voxmerin::windows
