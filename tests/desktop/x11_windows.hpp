#pragma once

// The program's top-level X11 windows as the tests see them: its main
// windows and its small utility windows (widget, notification), where they
// are and what they show.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <algorithm>
#include <set>
#include <vector>

namespace voxmerin::testing {

// The program's small windows (widget, notification) are utility windows.
inline bool utility_window(Display* display, Window window) {
  const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, window, type_atom, 0, 8, False, XA_ATOM, &type, &format, &items, &after, &data) ==
          Success &&
      data) {
    const Atom* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == utility;
  }
  if (data) XFree(data);
  return found;
}

// The program's viewable windows: its main windows, or its small ones.
// Windows come and go while they are looked at: a request about one that is
// gone fails quietly instead of ending the test program.
inline void tolerate_vanished_windows() {
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
}

inline std::vector<Window> viewable_windows_of(Display* display, pid_t pid, bool small = false) {
  tolerate_vanished_windows();
  std::vector<Window> out;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1) {
      const long owner = *reinterpret_cast<long*>(data);
      XWindowAttributes attributes;
      if (owner == pid && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable && utility_window(display, children[i]) == small) {
        out.push_back(children[i]);
      }
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return out;
}

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};

inline WindowRect window_rect(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

// How many different colours the screen shows inside `rect`: a blank or
// unpainted window shows one or two, rendered text and a card many more.
inline std::size_t distinct_colours(Display* display, WindowRect rect) {
  rect.width = std::min(rect.width, DisplayWidth(display, DefaultScreen(display)) - rect.x);
  rect.height = std::min(rect.height, DisplayHeight(display, DefaultScreen(display)) - rect.y);
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) return 0;
  XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < rect.height; y += 2) {
    for (int x = 0; x < rect.width; x += 2) colours.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return colours.size();
}

// Asks the window to close, as a window manager's close button does.
inline void request_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace voxmerin::testing
