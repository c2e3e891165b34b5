#pragma once

// A launcher that records what it was asked to start ("open <target>",
// "sound-input-settings") and fails with `failure` when one is set.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "voxmerin/platform/launcher.hpp"

namespace voxmerin::platform {

class FakeLauncher final : public Launcher {
 public:
  Result<void, std::string> open(std::string_view address_or_path) override {
    return record("open " + std::string(address_or_path));
  }
  Result<void, std::string> open_sound_input_settings() override { return record("sound-input-settings"); }

  void fail_with(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  Result<void, std::string> record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (failure_) return Err(*failure_);
    return Ok{};
  }
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> calls_;
};

}  // namespace voxmerin::platform
