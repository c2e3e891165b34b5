#pragma once

// The desktop's input state as a test sets it: the focused window and
// whether a key is held.

#include <atomic>
#include <mutex>

#include "voxmerin/platform/desktop_input_state.hpp"

namespace voxmerin::platform {

class FakeDesktopInputState final : public DesktopInputState {
 public:
  std::optional<std::uint64_t> foreground_window() override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  bool any_key_down() override { return key_down.load(); }

  void focus(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  std::atomic<bool> key_down{false};

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> window_ = 1;
};

}  // namespace voxmerin::platform
