/*
 * Puts an object on the session bus that accepts tray registrations, then plays the panel towards
 * whatever registered. The registration handler stores the caller's bus name and object path, and
 * the free functions send their calls to that pair, so an item has to be registered before they
 * are used. Handlers run only while the main context is iterated, which is why the waiting code
 * pumps instead of just sleeping. The menu helpers first ask the item for its menu path and then
 * call that path.
 */
#pragma once

// A stand-in for the desktop's StatusNotifierWatcher on the session bus: tray
// icons (StatusNotifierItem through Ayatana AppIndicator) register with it,
// and the test reads the item's menu (com.canonical.dbusmenu) and clicks its
// entries the way a panel does. Needs the harness's D-Bus session bus.
//
//   FakeWatcher watcher;
//   ... start the program ...
//   ASSERT_TRUE(watcher.wait_for_item(std::chrono::seconds(30)));
//   auto menu = read_tray_menu(watcher);
//   click_tray_entry(watcher, menu[0].id);

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace voxmerin::testing {

// Remembers one item: a later registration overwrites the stored sender and path. It cannot be
// copied, because GLib holds its address as the handler's user data.
class FakeWatcher {
 public:
  FakeWatcher() {
    // The session connection is shared by the whole process. The destructor drops just this
    // reference, so the name and the object have to be withdrawn one by one.
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            // A refused call is answered with an error and leaves sender_ alone, so a waiting test
            // keeps waiting. After refuse_registrations(2) two calls fail and the third is stored.
            if (self->refusals_ > 0) {
              --self->refusals_;
              g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                         "the panel is not ready");
              return;
            }
            const gchar* service = nullptr;
            // "&s" lends a pointer into params, so the text is copied into the members before the
            // handler returns.
            g_variant_get(params, "(&s)", &service);
            self->sender_ = sender;
            // An item may pass either an object path or a bus name. "/some/path" is kept as the
            // path, while "org.example.Item" leads to the default path; in both cases calls go to
            // the caller's own bus name.
            self->item_path_ = service && service[0] == '/' ? service : "/StatusNotifierItem";
          }
          // RegisterStatusNotifierHost also ends here. Neither method has an output argument, so
          // the reply is empty, and an invocation must be answered exactly once, hence the return
          // after a refusal.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          const std::string p = property;
          // Tells an item that asks that a panel is present to show it.
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          // What remains is RegisteredStatusNotifierItems, which reads as an empty list even after
          // a registration.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so a program that reacts to the name
    // appearing finds the object behind it.
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The request is asynchronous and has no callbacks: the constructor returns without knowing
    // whether the name was obtained.
    owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  ~FakeWatcher() {
    // The name goes first, so it does not point at a connection without the object. The connection
    // is released last because both earlier steps need it.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_node_info_unref(info_);
    g_object_unref(connection_);
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // The next `count` registrations fail, as with a panel that is still starting.
  void refuse_registrations(int count) { refusals_ = count; }

  static void pump() {
    // FALSE keeps an iteration from blocking, so the loop ends as soon as no event is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Pumps the bus until an item registered or the time is up.
  bool wait_for_item(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // sender_ is never cleared, so once an item has registered, later calls return true at once.
    while (sender_.empty() && std::chrono::steady_clock::now() < end) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !sender_.empty();
  }
  GDBusConnection* connection() const { return connection_; }
  const std::string& sender() const { return sender_; }
  const std::string& item_path() const { return item_path_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0, owner_ = 0;
  int refusals_ = 0;
  // An empty sender_ means that no item has registered yet.
  std::string sender_, item_path_;
};

// Polls `done` every 20 ms until it holds or `limit` is up, pumping the bus
// in between (the item and the watcher talk through it).
template <class F>
bool pumped_within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero. With 50 ms the tries fall near 0, 20, 40 and 60 ms, and success at the last one still
  // counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    FakeWatcher::pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The initial values stand for properties the menu leaves out: an entry that says nothing about it
// is enabled and visible.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string type;
};

// The item's menu path, or "" when it cannot be read.
inline std::string tray_menu_path(FakeWatcher& watcher, std::string* error_text = nullptr) {
  GError* error = nullptr;
  // The expected type "(v)" turns a reply of another shape into an error, so the unpacking below
  // can rely on it.
  GVariant* menu_prop = g_dbus_connection_call_sync(
      watcher.connection(), watcher.sender().c_str(), watcher.item_path().c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (!menu_prop) {
    if (error_text) *error_text = error ? error->message : "no menu";
    if (error) g_error_free(error);
    return {};
  }
  GVariant* inner = nullptr;
  g_variant_get(menu_prop, "(v)", &inner);
  // The string belongs to inner and must be copied before the unref.
  std::string path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu_prop);
  return path;
}

// One string property of the item (e.g. "Title"), or "" when it cannot be read.
inline std::string tray_item_text(FakeWatcher& watcher, const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(watcher.connection(), watcher.sender().c_str(),
                                                watcher.item_path().c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return {};
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // A value of another type, an object path included, gives "" as well.
  std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return text;
}

// Calls one of the item's activation methods ("Activate", "SecondaryActivate")
// at a screen point, as a panel does for a click on the icon.
inline bool activate_tray_item(FakeWatcher& watcher, const char* method, std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      watcher.connection(), watcher.sender().c_str(), watcher.item_path().c_str(), "org.kde.StatusNotifierItem", method,
      g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    if (error_text) *error_text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The visible top-level entries of the item's menu, in menu order.
inline std::vector<MenuEntry> read_tray_menu(FakeWatcher& watcher, std::string* error_text = nullptr) {
  std::vector<MenuEntry> entries;
  const std::string menu_path = tray_menu_path(watcher, error_text);
  if (menu_path.empty()) return entries;
  GError* error = nullptr;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
  // properties.
  GVariant* layout = g_dbus_connection_call_sync(watcher.connection(), watcher.sender().c_str(), menu_path.c_str(),
                                                 "com.canonical.dbusmenu", "GetLayout",
                                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!layout) {
    if (error_text) *error_text = error ? error->message : "no layout";
    if (error) g_error_free(error);
    return entries;
  }
  // The reply holds a revision and then the root node. A node is an id, its properties and its
  // children, hence index 1 here and 2 below.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    // The null skips the entry's own children, so submenus are not read. "@" hands out a new
    // reference to props, released below.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    // A lookup fails when the key is missing or has another type, and the entry then keeps its
    // initial value.
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    gboolean flag;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    // Hidden entries are dropped, so an index in the result can differ from the position in the
    // menu. Clicks therefore go by id.
    if (e.visible) entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

// Clicks one entry over D-Bus, as a panel does.
inline bool click_tray_entry(FakeWatcher& watcher, int id, std::string* error_text = nullptr) {
  const std::string menu_path = tray_menu_path(watcher, error_text);
  if (menu_path.empty()) return false;
  GError* error = nullptr;
  // True later means that the item answered the event, not that the action behind the entry has
  // finished.
  GVariant* clicked = g_dbus_connection_call_sync(watcher.connection(), watcher.sender().c_str(), menu_path.c_str(),
                                                  "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!clicked) {
    if (error_text) *error_text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(clicked);
  return true;
}

}  // namespace voxmerin::testing
