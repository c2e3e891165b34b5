#pragma once

// The program's windows (voxmerin::windows) over the App: the default windows
// factory and the command handlers of the widget and notification pages.

#include <memory>

#include "voxmerin/app_core/runtime_seams.hpp"

namespace voxmerin::app_core {

class App;
class CommandDispatcher;

std::shared_ptr<DesktopWindows> make_app_windows(App& app, bool hardware_acceleration);
void register_window_commands(CommandDispatcher& dispatcher);

}  // namespace voxmerin::app_core
