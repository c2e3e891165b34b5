#pragma once

// A session monitor a test drives by hand: emit() calls the handler at once,
// on the calling thread.

#include <mutex>

#include "voxmerin/platform/session_monitor.hpp"

namespace voxmerin::platform {

class FakeSessionMonitor final : public SessionMonitor {
 public:
  explicit FakeSessionMonitor(SessionEventHandler handler) : handler_(std::move(handler)) {}
  void emit(SessionEvent event) {
    std::lock_guard lock(mutex_);
    handler_(event);
  }

 private:
  std::mutex mutex_;
  SessionEventHandler handler_;
};

}  // namespace voxmerin::platform
