/*
 * Turns D-Bus signals from logind and the desktop's screen saver into lock, unlock, suspend and
 * resume events. The start function builds a monitor, which connects to both buses and subscribes
 * while its main context is the thread default, so GLib delivers the signals there. One static
 * callback sorts them by member name: sleep signals go straight to the handler, while the lock
 * sources pass through a shared flag that drops repeats. Without the system bus the start fails; a
 * missing session bus is tolerated as long as a logind session was found.
 */
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/platform/session_monitor.hpp"

namespace voxmerin::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

// Takes ownership of the error: the message is copied out before the free, and null gives a fixed
// text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Returns a reference the caller must release, or null with error_text set. An empty address gives
// GLib's shared connection for that bus type; an explicit one opens a separate connection, which
// needs both flags to authenticate and to register with the message bus.
GDBusConnection* connect(GBusType type, const std::string& address, std::string& error_text) {
  GError* error = nullptr;
  GDBusConnection* connection =
      address.empty() ? g_bus_get_sync(type, nullptr, &error)
                      : g_dbus_connection_new_for_address_sync(
                            address.c_str(),
                            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, &error);
  if (!connection) error_text = take_error(error);
  return connection;
}

// Asks the logind manager for an object path and blocks for up to 5 seconds. Any error, a reply of
// another type included, becomes nullopt, so the caller can try another way. A floating args is
// consumed by the call.
std::optional<std::string> call_for_path(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kLogind, kManagerPath, kManagerInterface, method, args,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  const gchar* path = nullptr;
  // "&o" points into the reply, so the path is copied before the reply is released.
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

class LogindSessionMonitor final : public SessionMonitor {
 public:
  LogindSessionMonitor(GMainContext* context, SessionEventHandler handler)
      : context_(g_main_context_ref(context)), handler_(std::move(handler)) {}

  // Unsubscribes first, while the connections that issued the ids are still referenced. Destroy
  // the monitor on the thread that runs the context, because the callback holds a bare pointer to
  // it. After a failed start the pointers not yet set are null and are skipped.
  ~LogindSessionMonitor() override {
    for (auto& [bus, id] : subscriptions_) g_dbus_connection_signal_unsubscribe(bus, id);
    if (system_) g_object_unref(system_);
    if (session_) g_object_unref(session_);
    g_main_context_unref(context_);
  }

  std::optional<std::string> start(const LogindMonitorOptions& options) {
    // GLib ties a signal subscription to the context that is thread default when it is made, so
    // the push must surround every subscribe call.
    g_main_context_push_thread_default(context_);
    auto failed = subscribe_all(options);
    g_main_context_pop_thread_default(context_);
    return failed;
  }

 private:
  std::optional<std::string> subscribe_all(const LogindMonitorOptions& options) {
    std::string error;
    system_ = connect(G_BUS_TYPE_SYSTEM, options.system_bus_address, error);
    if (!system_) return "cannot connect to the system bus: " + error;
    subscribe(system_, kLogind, kManagerInterface, "PrepareForSleep", kManagerPath);

    std::string session = options.session_path;
    if (session.empty()) {
      // The process id is tried first. The environment variable holds a session id, not an object
      // path, so GetSession has to translate it; if that fails too, session stays empty.
      if (auto path = call_for_path(system_, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid()))))
        session = *path;
      else if (const char* id = std::getenv("XDG_SESSION_ID"))
        session = call_for_path(system_, "GetSession", g_variant_new("(s)", id)).value_or("");
    }
    // With no session path the logind lock signals are left out; PrepareForSleep is already
    // subscribed and does not depend on a session.
    if (!session.empty()) {
      subscribe(system_, kLogind, kSessionInterface, "Lock", session.c_str());
      subscribe(system_, kLogind, kSessionInterface, "Unlock", session.c_str());
      // Screen lockers that lock on their own report it through LockedHint.
      subscribe(system_, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged", session.c_str());
    }

    // The screen saver of the desktop session, where there is one.
    std::string ignored;
    session_ = connect(G_BUS_TYPE_SESSION, options.session_bus_address, ignored);
    // The null path accepts the signal from any object path of the screen saver.
    if (session_) subscribe(session_, kScreenSaver, kScreenSaver, "ActiveChanged", nullptr);
    // Sleep signals alone are not enough: at least one source of lock events must exist.
    if (session.empty() && !session_) return "no login session to watch for lock and unlock";
    return std::nullopt;
  }

  // Registers this as bare user data with no destroy notification, so each id is kept for the
  // destructor to unsubscribe.
  void subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                 const char* path) {
    guint id =
        g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &LogindSessionMonitor::on_signal, this, nullptr);
    subscriptions_.emplace_back(bus, id);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindSessionMonitor*>(data);
    const std::string_view name = member;
    // The type is checked before unpacking, since g_variant_get requires a matching format. True
    // means the system is about to sleep, false that it has woken.
    if (name == "PrepareForSleep" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      gboolean start = FALSE;
      g_variant_get(parameters, "(b)", &start);
      self->handler_(start ? SessionEvent::suspend : SessionEvent::resume);
    } else if (name == "Lock") {
      self->lock_changed(true);
    } else if (name == "Unlock") {
      self->lock_changed(false);
    } else if (name == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* interface = nullptr;
      GVariant* changed = nullptr;
      // The interface name is borrowed from parameters, changed is a new reference released below,
      // and the null skips the list of invalidated names.
      g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
      gboolean locked = FALSE;
      // The lookup fails when LockedHint is absent or not a boolean, so changes of other
      // properties leave the lock state alone.
      if (std::string_view(interface) == kSessionInterface && g_variant_lookup(changed, "LockedHint", "b", &locked))
        self->lock_changed(locked);
      g_variant_unref(changed);
    } else if (name == "ActiveChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      gboolean active = FALSE;
      g_variant_get(parameters, "(b)", &active);
      self->lock_changed(active);
    }
  }

  // logind and the screen saver may both report one lock: one event each way.
  void lock_changed(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    handler_(locked ? SessionEvent::lock : SessionEvent::unlock);
  }

  GMainContext* context_;
  SessionEventHandler handler_;
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  // The connection pointers are borrowed; system_ and session_ hold the references.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions_;
  // Starts as unlocked, so an unlock that arrives before any lock gives no event.
  bool locked_ = false;
};

}  // namespace

std::string_view session_event_name(SessionEvent event) {
  switch (event) {
    case SessionEvent::lock: return "lock";
    case SessionEvent::unlock: return "unlock";
    case SessionEvent::suspend: return "suspend";
    case SessionEvent::resume: return "resume";
  }
  // Reached only by a value outside the enumeration.
  return "lock";
}

Result<std::unique_ptr<SessionMonitor>, std::string> start_logind_session_monitor(GMainContext* context,
                                                                                  SessionEventHandler handler,
                                                                                  LogindMonitorOptions options) {
  // The thread default comes with a reference of its own while a given context is only borrowed.
  // The monitor takes its own reference, so just the one obtained here is dropped below.
  GMainContext* owned = context ? context : g_main_context_ref_thread_default();
  auto monitor = std::make_unique<LogindSessionMonitor>(owned, std::move(handler));
  if (!context) g_main_context_unref(owned);
  // On failure the monitor is destroyed here, which undoes the subscriptions already made.
  if (auto failed = monitor->start(options)) return Err(*failed);
  return std::unique_ptr<SessionMonitor>(std::move(monitor));
}

}  // namespace voxmerin::platform
