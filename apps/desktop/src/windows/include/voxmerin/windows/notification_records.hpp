#pragma once

// The program's notices as the rest of the program asks for them
// (NotificationRequest, with its optional NotificationAction), and as the
// notification page receives them (NotificationItem inside a
// NotificationSnapshot, event "notification-state").
//
//   NotificationRequest hint;
//   hint.message = "Чтобы снова открыть приложение — нажмите на иконку в трее";
//   hint.action = NotificationAction{NotificationActionKind::openMain, {}};
//   hint.duration = std::chrono::seconds(5);
//
// JSON (compact, keys in this order): NotificationItem id, title, message,
// error, severity, persistent, action; NotificationAction {"type", then
// "version" for openAppUpdate}; NotificationSnapshot revision, generation,
// status, item, totalDurationMs, remainingMs, progressVisible, progressRunning.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/records/app_error.hpp"

namespace voxmerin::windows {

// What a click on a notice does (the core's record).
using core::NotificationAction;
using core::NotificationActionKind;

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

// The notice on screen.
struct NotificationItem {
  std::string id;  // "notification-<n>"
  std::string title = "Voxmerin";
  std::string message;
  std::optional<AppError> error;
  NotificationSeverity severity = NotificationSeverity::Info;
  bool persistent = false;
  std::optional<NotificationAction> action;
  bool operator==(const NotificationItem&) const = default;
};

struct NotificationSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  NotificationWindowStatus status = NotificationWindowStatus::Hidden;
  std::optional<NotificationItem> item;
  std::uint64_t totalDurationMs = 0;
  std::uint64_t remainingMs = 0;
  bool progressVisible = false;
  bool progressRunning = false;
  bool operator==(const NotificationSnapshot&) const = default;
};

std::string serialize_notification_action(const NotificationAction& action);
std::string serialize_notification_snapshot(const NotificationSnapshot& snapshot);

}  // namespace voxmerin::windows
