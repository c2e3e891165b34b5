#pragma once

// What the desktop's input looks like right now: the window that has the
// keyboard, and whether any key is held. Flows that act on the focused
// application (copying its selection) wait with it until the user let go of
// the keys and check that the target did not change meanwhile.

#include <cstdint>
#include <memory>
#include <optional>

namespace voxmerin::platform {

class DesktopInputState {
 public:
  virtual ~DesktopInputState() = default;
  // The toplevel window with the keyboard focus (the window manager's active
  // window, or the X input focus without one); none when no window has it.
  virtual std::optional<std::uint64_t> foreground_window() = 0;
  // True while any key of the keyboard is down (physically or synthetically).
  virtual bool any_key_down() = 0;
};

// The X11 backend on $DISPLAY, connected on first use; without a display no
// window has the focus and no key is down. Calls are serialised inside.
std::shared_ptr<DesktopInputState> make_x11_desktop_input_state();

}  // namespace voxmerin::platform
