/*
 * Finds the process id behind the focused X11 window: it takes the window manager's active window,
 * or else the input focus, and climbs towards the root until a window names its process. The
 * display connection and its two atoms are kept between calls and renewed together once the
 * connection breaks. A missing display or process id gives no value.
 */
#include "x11_focus.hpp"

#include <X11/Xatom.h>

#include <cstdlib>
#include <string>

namespace voxmerin::platform {
namespace {

// Ancestors further up than this are not asked (a window tree is shallow;
// the limit only guards against a server that answers in circles).
constexpr int kAncestorLimit = 32;

// The first 32-bit item of a window property of `type`, none when absent.
std::optional<unsigned long> property_item(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // Set before the request, since the window may vanish before the server is asked about it.
  X11ErrorTrap trap(display);
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                        &items, &left, &data);
  std::optional<unsigned long> value;
  // Xlib hands out 32-bit items as unsigned long, 8 bytes wide on 64-bit Linux, hence the cast
  // below. A property of another type also returns Success, but with no items.
  if (status == Success && !trap.failed() && actual_type == type && actual_format == 32 && items == 1 && data) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return value;
}

}  // namespace

std::optional<std::uint32_t> X11FocusedWindowPid::find() {
  if (!display_ || x11_connection_broken(display_.get())) {
    display_.reset();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    std::string error;
    display_ = open_x11_display(error);
    if (!display_) return std::nullopt;
    active_window_ = XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False);
    wm_pid_ = XInternAtom(display_.get(), "_NET_WM_PID", False);
  }
  Display* d = display_.get();
  const Window root = DefaultRootWindow(d);

  Window window = 0;
  if (auto active = property_item(d, root, active_window_, XA_WINDOW)) window = *active;
  if (window == 0) {
    int revert = 0;
    XGetInputFocus(d, &window, &revert);
    // PointerRoot is a focus mode, not a window that could be queried.
    if (window == PointerRoot) window = 0;
  }

  // The focus may sit in a child without the property: if only its parent carries 4242, the second
  // round returns that.
  for (int depth = 0; window != 0 && window != root && depth < kAncestorLimit; ++depth) {
    if (auto pid = property_item(d, window, wm_pid_, XA_CARDINAL)) return static_cast<std::uint32_t>(*pid);
    Window parent_root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    X11ErrorTrap trap(d);
    const Status queried = XQueryTree(d, window, &parent_root, &parent, &children, &count);
    if (children) XFree(children);
    if (!queried || trap.failed()) break;
    window = parent;
  }
  return std::nullopt;
}

}  // namespace voxmerin::platform
