#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "voxmerin/platform/x11_connection.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::platform {
namespace {

// A connection that keeps a trap for its whole life (errors nobody reads
// pile up there) still tells a new trap of its own request's error.
TEST(X11ErrorTrap, SeesItsErrorAfterManyUnreadOnes) {
  VOXMERIN_NEED_ENV("DISPLAY");
  std::string error;
  X11Display display = open_x11_display(error);
  ASSERT_TRUE(display) << error;
  Display* d = display.get();
  std::optional<X11ErrorTrap> lifelong(d);
  const Window missing = 0x1fffffe;  // no client holds this id
  for (int i = 0; i < 300; ++i) XMapWindow(d, missing);
  XSync(d, False);
  EXPECT_TRUE(lifelong->failed());

  X11ErrorTrap trap(d);
  XMapWindow(d, missing);
  XSync(d, False);
  EXPECT_EQ(trap.error_code(), BadWindow);
}

}  // namespace
}  // namespace voxmerin::platform
