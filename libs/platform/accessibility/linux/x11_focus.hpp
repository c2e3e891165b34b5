#pragma once

#include <cstdint>
#include <optional>

namespace voxmerin::platform {

// The process id (_NET_WM_PID) of the window that has the keyboard focus on
// $DISPLAY: the window manager's active window, else the X input focus, or
// the nearest ancestor that names its process. None without a display or an
// answer.
std::optional<std::uint32_t> x11_focused_window_pid();

}  // namespace voxmerin::platform
