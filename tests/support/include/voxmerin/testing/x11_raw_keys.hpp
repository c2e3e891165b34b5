#pragma once

// Raw key events of every keyboard on the root window (XInput2), for tests
// and benchmarks that watch what reaches the X server. The caller links Xi.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace voxmerin::testing {

// Selects raw key presses and releases on the root window and waits until
// the server has taken the selection.
inline void select_raw_key_events(Display* display) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
}

}  // namespace voxmerin::testing
