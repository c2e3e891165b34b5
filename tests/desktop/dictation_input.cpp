#include "dictation_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace voxmerin::testing {

Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
  control_ = XKeysymToKeycode(display_, XK_Control_L);
  space_ = XKeysymToKeycode(display_, XK_space);
}

Keyboard::~Keyboard() {
  if (held_) release();
  XCloseDisplay(display_);
}

void Keyboard::press() {
  XTestFakeKeyEvent(display_, control_, True, CurrentTime);
  XTestFakeKeyEvent(display_, space_, True, CurrentTime);
  XFlush(display_);
  held_ = true;
}

void Keyboard::release() {
  XTestFakeKeyEvent(display_, space_, False, CurrentTime);
  XTestFakeKeyEvent(display_, control_, False, CurrentTime);
  XFlush(display_);
  held_ = false;
}

}  // namespace voxmerin::testing
