#pragma once

// A round trip to another client: _NET_WM_PING. A client that lists it in
// its window's WM_PROTOCOLS sends the ping back to the root window once it
// has taken every event queued for it before the ping off its queue, so the
// answer means it has handled (and acted on) those events.
//
//   X11PingAtoms atoms = x11_ping_atoms(display);
//   Window receiver = x11_ping_receiver(display, atoms, x11_focus_window(display));
//   XSelectInput(display, root, SubstructureNotifyMask);  // where the answer comes
//   const long token = next_x11_ping_token();
//   send_x11_ping(display, atoms, receiver, token);
//   ... is_x11_ping_answer(event, atoms, root, receiver, token) ...
//
// Include <gtest/gtest.h> before this header in tests (Xlib macros).

#include <X11/Xlib.h>

namespace voxmerin::platform {

struct X11PingAtoms {
  Atom protocols = 0;
  Atom ping = 0;
};
X11PingAtoms x11_ping_atoms(Display* display);

// The window with the keyboard focus; None for no focus or PointerRoot.
Window x11_focus_window(Display* display);

// `window` or its nearest ancestor that lists _NET_WM_PING in WM_PROTOCOLS;
// None for None, the root, or a window without pings.
Window x11_ping_receiver(Display* display, const X11PingAtoms& atoms, Window window);

// A token that no other ping of this process carries (its pingers may
// listen on the root window at the same time).
long next_x11_ping_token();

// Sends the ping; the answer arrives on the root window for clients that
// select SubstructureNotifyMask there.
void send_x11_ping(Display* display, const X11PingAtoms& atoms, Window receiver, long token);
bool is_x11_ping_answer(const XEvent& event, const X11PingAtoms& atoms, Window root, Window receiver, long token);

// The part of a resource id that names the client that created it: two
// windows of one application give the same value.
XID x11_client_of(Display* display, XID id);

}  // namespace voxmerin::platform
