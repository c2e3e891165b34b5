#pragma once

// A private Xlib connection for one thread, with the two things every X11
// backend of the program needs:
//  - a lost connection does not end the process (Xlib's default is exit());
//    the connection is marked broken and every later call fails softly;
//  - protocol errors of this connection are recorded instead of printed and
//    fatal, so a backend can check them after a round trip (X11ErrorTrap).
// Other connections (GTK's, other threads') keep their own error handling.
//
// Include <gtest/gtest.h> before this header in tests: Xlib defines macros
// such as None and Bool.

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace voxmerin::platform {

struct X11DisplayCloser {
  void operator()(Display* display) const;
};
using X11Display = std::unique_ptr<Display, X11DisplayCloser>;

// Opens $DISPLAY (or `name`). Fails with a text naming the display.
X11Display open_x11_display(std::string& error, const char* name = nullptr);

// True once the connection of `display` was lost.
bool x11_connection_broken(Display* display);

// Records the protocol errors of one connection from its construction on.
// Call XSync (or another round trip) before asking.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // The first error code seen since construction (0: none).
  int error_code() const;
  bool failed() const { return error_code() != 0; }
  // The first error code of the requests numbered `first` up to, not
  // including, `end` (NextRequest before and after them; 0: none).
  int error_code_between(unsigned long first, unsigned long end) const;

 private:
  Display* display_;
  unsigned long first_serial_;
};

// The text of an X error code ("BadWindow (invalid Window parameter)").
std::string x11_error_text(Display* display, int code);

}  // namespace voxmerin::platform
