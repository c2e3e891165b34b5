#pragma once

// Which window may call what: the shell's own operations (dialogs, event
// listening, window controls) and the program's commands. A window whose label
// is in no set may call nothing.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace voxmerin {

// The shell's own operations, as the page names them.
namespace shell_op {
inline constexpr std::string_view dialog_message = "dialog.message";
inline constexpr std::string_view dialog_open = "dialog.open";
inline constexpr std::string_view dialog_save = "dialog.save";
inline constexpr std::string_view event_listen = "event.listen";
inline constexpr std::string_view event_unlisten = "event.unlisten";
inline constexpr std::string_view window_close = "window.close";
inline constexpr std::string_view window_minimize = "window.minimize";
inline constexpr std::string_view window_start_dragging = "window.start_dragging";
inline constexpr std::string_view window_toggle_maximize = "window.toggle_maximize";
}  // namespace shell_op

struct CapabilitySet {
  std::vector<std::string> windows;               // window labels the set applies to
  std::set<std::string, std::less<>> operations;  // shell operations
  std::set<std::string, std::less<>> commands;    // program commands; "*" = every command
};

struct Capabilities {
  std::vector<CapabilitySet> sets;

  bool allows_operation(std::string_view label, std::string_view operation) const;
  bool allows_command(std::string_view label, std::string_view command) const;
};

}  // namespace voxmerin
