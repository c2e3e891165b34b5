#pragma once

// Helpers for tests that need a service of the test harness (scripts/harness):
// the X display, the D-Bus session bus, PulseAudio, the test CA and the HTTPS
// fixture server.
//
// VOXMERIN_NEED_ENV("DISPLAY") at the top of a test skips it when the variable
// is not set, unless the harness is required (scripts/test sets
// VOXMERIN_REQUIRE_HARNESS=1), in which case the test fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace voxmerin::testing {

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

inline bool harness_required() { return env_or_empty("VOXMERIN_REQUIRE_HARNESS") == "1"; }

}  // namespace voxmerin::testing

#define VOXMERIN_NEED_ENV(name)                                                         \
  do {                                                                                  \
    if (::voxmerin::testing::env_or_empty(name).empty()) {                              \
      if (::voxmerin::testing::harness_required()) {                                    \
        FAIL() << name << " is not set although the test harness is running";           \
      }                                                                                 \
      GTEST_SKIP() << name << " is not set: start the harness (scripts/harness/start)"; \
    }                                                                                   \
  } while (0)

// The whole harness a run of the desktop program needs: X server, session
// bus and PulseAudio.
#define VOXMERIN_NEED_DESKTOP_HARNESS()          \
  VOXMERIN_NEED_ENV("DISPLAY");                  \
  VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS"); \
  VOXMERIN_NEED_ENV("PULSE_SERVER")
