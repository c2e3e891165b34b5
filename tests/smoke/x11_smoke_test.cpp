// gtest before Xlib: Xlib's macros (None, Bool, ...) break gtest's headers.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/x11_raw_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// A key sent through XTest shows up as an XInput2 raw key event on the root
// window: the path the global hotkey listener relies on.
TEST(X11Smoke, XTestKeyArrivesAsRawEvent) {
  VOXMERIN_NEED_ENV("DISPLAY");
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  // The opcode is kept because it later identifies XInput events among the generic ones.
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
  // Announces the XInput2 version this client speaks, which must precede its other XInput2
  // requests.
  int major = 2, minor = 0;
  ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
  int test_event = 0, test_error = 0, test_major = 0, test_minor = 0;
  ASSERT_TRUE(XTestQueryExtension(display, &test_event, &test_error, &test_major, &test_minor));

  // Must come before the fake keys, since the server doesn't deliver events that happened before
  // they were selected.
  voxmerin::testing::select_raw_key_events(display);

  const KeyCode keycode = XKeysymToKeycode(display, XK_F7);
  // Zero means that no key in the current keymap produces F7.
  ASSERT_NE(keycode, 0);
  XTestFakeKeyEvent(display, keycode, True, CurrentTime);
  XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  XFlush(display);

  bool saw_press = false, saw_release = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(saw_press && saw_release) && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block past the deadline on an empty queue. Polling the socket is right only
    // once Xlib's own queue is empty, and the 100 ms limit lets the loop recheck the time.
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 100);
      continue;
    }
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
    // The payload of a generic event is fetched separately. After success it must be freed, and
    // raw points into it, so it can't be used after that.
    if (!XGetEventData(display, &ev.xcookie)) continue;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    // For raw key events detail holds the keycode, so other keys pressed meanwhile don't count.
    if (raw->detail == keycode) {
      if (ev.xcookie.evtype == XI_RawKeyPress) saw_press = true;
      if (ev.xcookie.evtype == XI_RawKeyRelease) saw_release = true;
    }
    XFreeEventData(display, &ev.xcookie);
  }
  XCloseDisplay(display);
  EXPECT_TRUE(saw_press);
  EXPECT_TRUE(saw_release);
}

}  // namespace
