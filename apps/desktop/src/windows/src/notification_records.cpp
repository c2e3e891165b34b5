/*
 * Turns a notification's snapshot and its action into JSON text for the page that draws the
 * notice. The item and action writers append to the caller's writer, so the same action code
 * serves both the standalone form and the one nested in a snapshot.
 */
#include "voxmerin/windows/notification_records.hpp"

#include "voxmerin/json/json.hpp"

namespace voxmerin::windows {

namespace {

std::string_view action_type_name(NotificationActionKind kind) {
  switch (kind) {
    case NotificationActionKind::openAppUpdate:
      return "openAppUpdate";
    case NotificationActionKind::openMain:
      return "openMain";
    case NotificationActionKind::openSettings:
      return "openSettings";
    case NotificationActionKind::restartApp:
      return "restartApp";
  }
  // Reached by a value that matches no enumerator; it is written as the plain action of opening
  // the main window.
  return "openMain";
}

void write_action(json::Writer& w, const NotificationAction& action) {
  w.begin_object();
  w.key("type");
  w.string_value(action_type_name(action.kind));
  // The version key exists for this kind alone; the other actions consist of the type.
  if (action.kind == NotificationActionKind::openAppUpdate) {
    w.key("version");
    w.string_value(action.version);
  }
  w.end_object();
}

void write_item(json::Writer& w, const NotificationItem& item) {
  w.begin_object();
  w.key("id");
  w.string_value(item.id);
  w.key("title");
  w.string_value(item.title);
  w.key("message");
  w.string_value(item.message);
  w.key("error");
  // An absent error or action is written as null, not left out, so the reader finds the same keys
  // in each item.
  if (item.error) {
    json::Codec<AppError>::write(w, *item.error);
  } else {
    w.null_value();
  }
  w.key("severity");
  w.string_value(json::enum_name(item.severity));
  w.key("persistent");
  w.bool_value(item.persistent);
  w.key("action");
  if (item.action) {
    write_action(w, *item.action);
  } else {
    w.null_value();
  }
  w.end_object();
}

}  // namespace

std::string serialize_notification_action(const NotificationAction& action) {
  json::Writer w;
  write_action(w, action);
  return w.buffer();
}

std::string serialize_notification_snapshot(const NotificationSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("revision");
  w.u64_value(s.revision);
  w.key("generation");
  w.u64_value(s.generation);
  w.key("status");
  w.string_value(json::enum_name(s.status));
  w.key("item");
  // Without an active notice the item is null, while revision and generation are still written.
  if (s.item) {
    write_item(w, *s.item);
  } else {
    w.null_value();
  }
  w.key("totalDurationMs");
  w.u64_value(s.totalDurationMs);
  w.key("remainingMs");
  w.u64_value(s.remainingMs);
  w.key("progressVisible");
  w.bool_value(s.progressVisible);
  w.key("progressRunning");
  w.bool_value(s.progressRunning);
  w.end_object();
  return w.buffer();
}

}  // namespace voxmerin::windows
