#include <voxmerin/shell/shell.hpp>
#include <voxmerin/shell/tray.hpp>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

namespace voxmerin {

struct Tray::Impl {
  Shell* shell = nullptr;
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;  // main thread only
};

namespace {

struct ItemData {
  std::weak_ptr<Tray::Impl> tray;
  std::string id;
};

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

}  // namespace

Tray::Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Tray> Tray::create(Shell& shell, TrayOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->shell = &shell;
  impl->options = std::move(options);
  std::weak_ptr<Impl> weak = impl;
  shell.run_on_main([&] {
    impl->indicator = app_indicator_new(impl->options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    apply_icon(impl->indicator, impl->options.icon_path);
    app_indicator_set_title(impl->indicator, impl->options.title.c_str());
    impl->menu = gtk_menu_new();
    for (const TrayMenuItem& item : impl->options.items) {
      GtkWidget* widget =
          item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.id.empty()) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemData{weak, item.id},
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
  });
  return std::unique_ptr<Tray>(new Tray(impl));
}

Tray::~Tray() {
  auto impl = impl_;
  impl_->shell->run_on_main([impl] {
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
    if (auto it = impl->items.find(id); it != impl->items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void Tray::set_item_text(const std::string& id, const std::string& text) {
  auto impl = impl_;
  impl_->shell->post([impl, id, text] {
    if (auto it = impl->items.find(id); it != impl->items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    }
  });
}

void Tray::set_title(const std::string& title) {
  auto impl = impl_;
  impl_->shell->post([impl, title] {
    if (impl->indicator) app_indicator_set_title(impl->indicator, title.c_str());
  });
}

void Tray::set_icon(const std::string& icon_path) {
  auto impl = impl_;
  impl_->shell->post([impl, icon_path] {
    if (impl->indicator) apply_icon(impl->indicator, icon_path);
  });
}

}  // namespace voxmerin
