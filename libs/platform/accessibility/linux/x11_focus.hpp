#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>

#include "voxmerin/platform/x11_connection.hpp"

namespace voxmerin::platform {

// The process id (_NET_WM_PID) of the window that has the keyboard focus on
// $DISPLAY: the window manager's active window, else the X input focus, or
// the nearest ancestor that names its process. None without a display or an
// answer. The connection to the X server is kept between calls (a new one
// costs more round trips than the question itself) and opened again once it
// broke.
class X11FocusedWindowPid {
 public:
  std::optional<std::uint32_t> find();

 private:
  X11Display display_;
  Atom active_window_ = 0;
  Atom wm_pid_ = 0;
};

}  // namespace voxmerin::platform
