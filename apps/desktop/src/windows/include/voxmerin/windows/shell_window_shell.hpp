#pragma once

// The window side over the desktop shell and GTK: WindowShell for the shell's
// web-view windows (the native steps become GTK hints: no focus on map,
// keep-above, skip-taskbar, an empty input shape for click-through) and the
// timer threads on the steady clock.

#include <memory>

#include "voxmerin/windows/window_shell.hpp"
#include "voxmerin/windows/windows_host.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::windows {

// The shell must outlive the result.
std::shared_ptr<WindowShell> make_shell_window_shell(Shell& shell, bool hardware_acceleration);

}  // namespace voxmerin::windows
