#include "voxmerin/platform/x11_ping.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "voxmerin/platform/x11_connection.hpp"

namespace voxmerin::platform {

X11PingAtoms x11_ping_atoms(Display* display) {
  return {XInternAtom(display, "WM_PROTOCOLS", False), XInternAtom(display, "_NET_WM_PING", False)};
}

Window x11_focus_window(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == PointerRoot ? None : focus;
}

Window x11_ping_receiver(Display* display, const X11PingAtoms& atoms, Window window) {
  const Window root = DefaultRootWindow(display);
  X11ErrorTrap trap(display);  // the window may go away while we look at it
  for (int depth = 0; depth < 32 && window != None && window != root; ++depth) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count)) {
      const bool pings = std::find(protocols, protocols + count, atoms.ping) != protocols + count;
      XFree(protocols);
      if (pings) return window;
    }
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &n)) break;
    if (children) XFree(children);
    window = parent;
  }
  return None;
}

long next_x11_ping_token() {
  // The wire carries 32 bits; the counter would have to go round to repeat.
  static std::atomic<std::uint32_t> counter{0};
  return static_cast<long>(++counter & 0x7FFFFFFFu);
}

void send_x11_ping(Display* display, const X11PingAtoms& atoms, Window receiver, long token) {
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = receiver;
  ping.xclient.message_type = atoms.protocols;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(atoms.ping);
  ping.xclient.data.l[1] = token;
  ping.xclient.data.l[2] = static_cast<long>(receiver);
  XSendEvent(display, receiver, False, NoEventMask, &ping);
}

bool is_x11_ping_answer(const XEvent& event, const X11PingAtoms& atoms, Window root, Window receiver, long token) {
  const XClientMessageEvent& m = event.xclient;
  return event.type == ClientMessage && m.window == root && m.message_type == atoms.protocols && m.format == 32 &&
         static_cast<Atom>(m.data.l[0]) == atoms.ping && m.data.l[1] == token &&
         static_cast<Window>(m.data.l[2]) == receiver;
}

XID x11_client_of(Display* display, XID id) {
  // The resource-id mask of the connection set-up covers the ids a client
  // allocates itself; the bits above it are the server's number for the
  // client. Xlib keeps the mask in the display record (private4 of the
  // public layout, resource_mask of Xlib's own).
  const XID mask = reinterpret_cast<_XPrivDisplay>(display)->private4;
  return id & ~mask;
}

}  // namespace voxmerin::platform
