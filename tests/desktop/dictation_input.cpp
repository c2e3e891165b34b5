/*
 * Plays a key chord as XTest events over one display connection, held from construction to
 * destruction.
 */
#include "dictation_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin::testing {

Keyboard::Keyboard() : Keyboard(std::vector<unsigned long>{XK_Control_L, XK_space}) {}

Keyboard::Keyboard(const std::vector<unsigned long>& keysyms) : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
  for (unsigned long key : keysyms) codes_.push_back(XKeysymToKeycode(display_, key));
}

Keyboard::~Keyboard() {
  // Must precede the close, because the key-up events need the open display.
  if (held_) release();
  XCloseDisplay(display_);
}

void Keyboard::press() {
  for (unsigned char code : codes_) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  // Xlib buffers requests; unflushed, the key-downs could wait while the caller sleeps.
  XFlush(display_);
  held_ = true;
}

void Keyboard::release() {
  // Backwards, so Space goes up before Control.
  for (auto code = codes_.rbegin(); code != codes_.rend(); ++code) {
    XTestFakeKeyEvent(display_, *code, False, CurrentTime);
  }
  XFlush(display_);
  held_ = false;
}

}  // namespace voxmerin::testing
