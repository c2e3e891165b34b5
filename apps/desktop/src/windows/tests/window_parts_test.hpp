#pragma once

// The in-memory window system the windows' unit tables run on: a shell of
// fake windows, the core services, the host, manual timers and the display
// service over them.

#include <gtest/gtest.h>

#include <memory>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/windows/fake_windows.hpp"
#include "voxmerin/windows/window_display.hpp"

namespace voxmerin::windows {

class WindowPartsTest : public ::testing::Test {
 protected:
  // Held timer bodies and queued tasks keep the parts alive in a cycle.
  void TearDown() override {
    timers->drop();
    shell->drop_posted();
  }
  std::shared_ptr<testing::FakeWindowShell> shell = std::make_shared<testing::FakeWindowShell>();
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<testing::FakeWindowsHost> host = std::make_shared<testing::FakeWindowsHost>();
  std::shared_ptr<testing::ManualTimers> timers = std::make_shared<testing::ManualTimers>();
  WindowDisplay display{shell, core, host, timers};
};

}  // namespace voxmerin::windows
