#pragma once

#include <optional>
#include <string>

namespace voxmerin {

// How a window is created. Sizes and positions are GTK application pixels.
struct WindowConfig {
  std::string label;
  std::string title = "Voxmerin";
  std::string url = "/";  // a path of the voxmerin:// origin, or a full voxmerin://localhost address
  int width = 800;        // a window that is not resizable keeps exactly this size
  int height = 600;
  std::optional<int> min_width, min_height;  // resizable windows only
  std::optional<int> x, y;                   // none: centred
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;      // take the focus when shown
  bool focusable = true;  // accepts the keyboard focus at all
  bool hardware_acceleration = true;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

struct MonitorInfo {
  WindowGeometry geometry;
  WindowGeometry work_area;
  int scale_factor = 1;
};

}  // namespace voxmerin
