#pragma once

// The notification-area icon with its menu (StatusNotifierItem through Ayatana
// AppIndicator; the menu is exported over D-Bus as com.canonical.dbusmenu).
// All calls may come from any thread; they run on the shell's main thread.
// Item activations are delivered on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxmerin {

class Shell;

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;         // StatusNotifierItem id, e.g. "ru.voxmerin.desktop"
  std::string icon_path;  // a PNG file, or an icon theme name
  std::string title;      // shown as the item's title (no tooltip API exists)
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& item_id)> on_item;
  // The item that a click on the icon runs (the item's secondary activation:
  // a middle click on most panels; the left button opens the menu there).
  // Empty: none. The indicator only runs an item that is shown and enabled.
  std::string activate_item;
};

class Tray {
 public:
  static std::unique_ptr<Tray> create(Shell& shell, TrayOptions options);
  ~Tray();

  void set_item_enabled(const std::string& id, bool enabled);
  void set_item_text(const std::string& id, const std::string& text);
  void set_title(const std::string& title);
  void set_icon(const std::string& icon_path);

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxmerin
