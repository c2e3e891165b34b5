/*
 * Answers which window is in the foreground and whether a key is down, by asking the X server on
 * each call. The window manager's property is tried first, then the input focus, walked up to its
 * top-level window. Both queries share one connection under the mutex, opened on first use and
 * reopened once it is broken.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

#include "voxmerin/platform/desktop_input_state.hpp"
#include "voxmerin/platform/x11_connection.hpp"

namespace voxmerin::platform {

namespace {

class X11DesktopInputState final : public DesktopInputState {
 public:
  std::optional<std::uint64_t> foreground_window() override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return std::nullopt;
    X11ErrorTrap trap(display);
    if (auto active = active_window(display)) return active;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot || trap.failed()) return std::nullopt;
    return toplevel_of(display, focus);
  }

  bool any_key_down() override {
    std::lock_guard lock(mutex_);
    Display* display = connection();
    if (!display) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // The keymap holds one bit per key code, 256 in 32 bytes, so a nonzero byte means a held key,
    // modifiers included.
    for (char byte : keys) {
      if (byte != 0) return true;
    }
    return false;
  }

 private:
  Display* connection() {
    if (display_ && x11_connection_broken(display_.get())) display_.reset();
    if (!display_) {
      std::string error;
      display_ = open_x11_display(error);
    }
    return display_.get();
  }

  // _NET_ACTIVE_WINDOW of a window manager that keeps it; none otherwise.
  static std::optional<std::uint64_t> active_window(Display* display) {
    // True looks the atom up without creating it, so None means that no client has interned the
    // name.
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint64_t> out;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32) {
      // Xlib returns format 32 items as unsigned long, even where that is 64 bits wide.
      const Window window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      if (window != None) out = window;
    }
    if (data) XFree(data);
    return out;
  }

  // The child of the root window that holds `window`.
  static std::uint64_t toplevel_of(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    // Climbs one parent per round: for field, client, frame, root it returns the frame. The root
    // itself has no parent and is returned as it is.
    for (;;) {
      Window root_return = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      // If the query fails, the last window reached is the answer.
      if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return window;
      if (children) XFree(children);
      if (parent == root || parent == None) return window;
      window = parent;
    }
  }

  std::mutex mutex_;
  X11Display display_;
};

}  // namespace

std::shared_ptr<DesktopInputState> make_x11_desktop_input_state() { return std::make_shared<X11DesktopInputState>(); }

}  // namespace voxmerin::platform
