// The session's accessibility switch: the property IsEnabled of
// org.a11y.Status on the accessibility bus launcher (org.a11y.Bus,
// /org/a11y/bus on the session bus).

#include <gio/gio.h>

#include "voxmerin/platform/accessibility.hpp"

namespace voxmerin::platform {
namespace {

constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kEnabled = "IsEnabled";

// Consumes `error`: it is freed here and the caller's pointer dangles afterwards, so callers
// return at once. A null error still gives a text, such as "session bus: no answer".
std::string take_error(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "no answer");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<SessionAccessibility, std::string> enable_session_accessibility(std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Err(take_error("session bus", error));
  // Milliseconds for each call, not for both: with 500, Get and Set together may take a second.
  // Connecting to the bus above is not bounded by it.
  const int limit = static_cast<int>(timeout.count());
  // NO_AUTO_START keeps the question from launching a service, so an absent launcher is an error.
  // Requiring "(v)" turns a reply of another shape into an error too, which the unpacking below
  // relies on.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kLauncher, kLauncherPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kStatusInterface, kEnabled), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, limit, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    return Err(take_error("IsEnabled", error));
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because g_variant_get_boolean() accepts only a boolean; a value of
  // another type counts as off and leads to the Set call.
  const bool enabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (enabled) {
    g_object_unref(bus);
    return SessionAccessibility::was_enabled;
  }
  reply = g_dbus_connection_call_sync(bus, kLauncher, kLauncherPath, "org.freedesktop.DBus.Properties", "Set",
                                      g_variant_new("(ssv)", kStatusInterface, kEnabled, g_variant_new_boolean(TRUE)),
                                      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, limit, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return Err(take_error("set IsEnabled", error));
  g_variant_unref(reply);
  return SessionAccessibility::enabled_now;
}

}  // namespace voxmerin::platform
