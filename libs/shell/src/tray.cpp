#include <voxmerin/shell/shell.hpp>
#include <voxmerin/shell/tray.hpp>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

namespace voxmerin {

// The indicator library asks for the session bus and starts watching for the
// StatusNotifierWatcher at the same time, both asynchronously. When the
// watcher's answer comes back before the bus connection (a busy machine is
// enough), the library tries to reach the watcher without a connection
// ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"),
// never registers the item and never tries again: no icon in the panel until
// the panel restarts. A watcher that refuses the first registration (a panel
// still starting) leaves it the same way. So the tray watches the watcher
// itself: while one is on the bus and the item has not registered within
// kRegistrationWait, the indicator is built anew, at most kRebuilds times for
// each appearance of a watcher.
constexpr guint kRegistrationWaitMs = 5000;
constexpr int kRebuilds = 3;

struct Tray::Impl {
  Shell* shell = nullptr;
  TrayOptions options;  // kept current, to build the indicator again; main thread only
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;  // main thread only
  guint watcher_watch = 0;
  bool watcher_present = false;
  bool registered = false;
  guint registration_check = 0;
  int rebuilds_left = 0;
};

namespace {

using WeakImpl = std::weak_ptr<Tray::Impl>;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct ItemData {
  WeakImpl tray;
  std::string id;
};

gpointer new_weak(const std::shared_ptr<Tray::Impl>& impl) { return new WeakImpl(impl); }
void delete_weak(gpointer data) { delete static_cast<WeakImpl*>(data); }
void delete_weak_closure(gpointer data, GClosure*) { delete_weak(data); }
std::shared_ptr<Tray::Impl> lock(gpointer data) { return static_cast<WeakImpl*>(data)->lock(); }

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  auto tray = item->tray.lock();
  if (tray && tray->options.on_item) tray->options.on_item(item->id);
}

void apply_icon(AppIndicator* indicator, const std::string& icon) {
  std::filesystem::path path(icon);
  if (path.has_parent_path()) {
    app_indicator_set_icon_theme_path(indicator, path.parent_path().c_str());
    app_indicator_set_icon_full(indicator, path.stem().c_str(), "Voxmerin");
  } else {
    app_indicator_set_icon_full(indicator, icon.c_str(), "Voxmerin");
  }
}

// Main thread: retires the indicator before a new one is built. Disposing it
// takes it off the bus, ends its own watch of the watcher and lets go of the
// menu (the indicator holds the only reference), whoever still holds a
// reference to the indicator: after the lost race above the library keeps one
// it never gives back. The object itself is left to whoever holds it; a later
// unref would dispose it a second time, which the library does not survive.
void retire_indicator(Tray::Impl& impl) {
  if (impl.indicator) {
    g_object_run_dispose(G_OBJECT(impl.indicator));
    impl.indicator = nullptr;
  }
  impl.menu = nullptr;
  impl.items.clear();
  impl.registered = false;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto impl = lock(data);
  if (!impl) return;
  impl->registered = connected;
  if (connected && impl->registration_check) {
    g_source_remove(impl->registration_check);
    impl->registration_check = 0;
  }
}

// Main thread: a new indicator from the current options.
void build_indicator(const std::shared_ptr<Tray::Impl>& impl) {
  retire_indicator(*impl);
  impl->indicator = app_indicator_new(impl->options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect_data(impl->indicator, "connection-changed", G_CALLBACK(on_connection_changed), new_weak(impl),
                        delete_weak_closure, GConnectFlags{});
  apply_icon(impl->indicator, impl->options.icon_path);
  app_indicator_set_title(impl->indicator, impl->options.title.c_str());
  impl->menu = gtk_menu_new();
  for (const TrayMenuItem& item : impl->options.items) {
    GtkWidget* widget =
        item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.id.empty()) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_item_activate), new ItemData{impl, item.id},
          [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
      impl->items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  if (auto it = impl->items.find(impl->options.activate_item); it != impl->items.end()) {
    app_indicator_set_secondary_activate_target(impl->indicator, it->second);
  }
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void schedule_registration_check(const std::shared_ptr<Tray::Impl>& impl);

gboolean on_registration_check(gpointer data) {
  auto impl = lock(data);
  if (!impl) return G_SOURCE_REMOVE;
  impl->registration_check = 0;
  if (impl->watcher_present && !impl->registered && impl->indicator && impl->rebuilds_left > 0) {
    --impl->rebuilds_left;
    build_indicator(impl);
    schedule_registration_check(impl);
  }
  return G_SOURCE_REMOVE;
}

void schedule_registration_check(const std::shared_ptr<Tray::Impl>& impl) {
  if (impl->registration_check) g_source_remove(impl->registration_check);
  impl->registration_check =
      g_timeout_add_full(G_PRIORITY_DEFAULT, kRegistrationWaitMs, on_registration_check, new_weak(impl), delete_weak);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto impl = lock(data);
  if (!impl) return;
  impl->watcher_present = true;
  impl->rebuilds_left = kRebuilds;
  if (!impl->registered) schedule_registration_check(impl);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto impl = lock(data);
  if (!impl) return;
  impl->watcher_present = false;
  if (impl->registration_check) {
    g_source_remove(impl->registration_check);
    impl->registration_check = 0;
  }
}

}  // namespace

Tray::Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Tray> Tray::create(Shell& shell, TrayOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->options = std::move(options);
  shell.run_on_main([&] {
    build_indicator(impl);
    impl->watcher_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, on_watcher_vanished, new_weak(impl), delete_weak);
  });
  return std::unique_ptr<Tray>(new Tray(impl));
}

Tray::~Tray() {
  auto impl = impl_;
  impl_->shell->run_on_main([impl] {
    if (impl->watcher_watch) g_bus_unwatch_name(impl->watcher_watch);
    impl->watcher_watch = 0;
    if (impl->registration_check) g_source_remove(impl->registration_check);
    impl->registration_check = 0;
    if (impl->indicator) {
      app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(impl->indicator);
      impl->indicator = nullptr;
    }
  });
}

void Tray::set_item_enabled(const std::string& id, bool enabled) {
  auto impl = impl_;
  impl_->shell->post([impl, id, enabled] {
    for (TrayMenuItem& item : impl->options.items) {
      if (item.id == id) item.enabled = enabled;
    }
    if (auto it = impl->items.find(id); it != impl->items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void Tray::set_item_text(const std::string& id, const std::string& text) {
  auto impl = impl_;
  impl_->shell->post([impl, id, text] {
    for (TrayMenuItem& item : impl->options.items) {
      if (item.id == id) item.text = text;
    }
    if (auto it = impl->items.find(id); it != impl->items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    }
  });
}

void Tray::set_title(const std::string& title) {
  auto impl = impl_;
  impl_->shell->post([impl, title] {
    impl->options.title = title;
    if (impl->indicator) app_indicator_set_title(impl->indicator, title.c_str());
  });
}

void Tray::set_icon(const std::string& icon_path) {
  auto impl = impl_;
  impl_->shell->post([impl, icon_path] {
    impl->options.icon_path = icon_path;
    if (impl->indicator) apply_icon(impl->indicator, icon_path);
  });
}

}  // namespace voxmerin
