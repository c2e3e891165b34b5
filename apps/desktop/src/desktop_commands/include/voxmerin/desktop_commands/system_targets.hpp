#pragma once

// desktop_open_system_target: the main window's buttons and links that open
// something outside the program, named by a fixed target word (letter case
// counts): the product's web pages in the default browser, the log folder
// and the recognition archive in the file manager, the sound settings on
// their input page, and the restarts of the program. Nothing is waited for;
// only a failure to start counts.
//
// On Linux (the launcher of libs/platform/launcher):
//   web pages                  xdg-open <address>
//   logs                       xdg-open $XDG_DATA_HOME/ru.voxmerin.desktop/logs (not created, not checked)
//   recognitionArchive         xdg-open $XDG_CONFIG_HOME/ru.voxmerin.desktop/recognition-archive (when it exists)
//   microphone                 the sound settings' input page (pavucontrol --tab=4, gnome-control-center sound, ...)
//   microphonePrivacy          the same page: the desktop has no separate microphone permission
//   restart, restartAsAdmin    the program's own restart (visible; the second through pkexec)

#include <memory>
#include <optional>
#include <string_view>

#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

// The address a web target opens; none for the other words.
std::optional<std::string_view> system_target_web_address(std::string_view target);

// The whole command: nothing, or the AppError to answer. The restarts are
// asked of the program and end this process after the answer.
Result<void, AppError> open_system_target(CommandHost& host, CommandState& state, std::string_view target);

void register_system_target_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host);

}  // namespace voxmerin::desktop_commands
