#pragma once

// Whether the user's session is locked. The key output injects no input while
// it is. The logind backend (Lock/Unlock signals) lives beside this
// interface; tests use FakeSessionLockState.

#include <atomic>
#include <memory>

namespace voxmerin::platform {

class SessionLockState {
 public:
  virtual ~SessionLockState() = default;
  virtual bool is_locked() const = 0;
};

// A state a test (or a program without a session service) sets by hand.
class FakeSessionLockState final : public SessionLockState {
 public:
  explicit FakeSessionLockState(bool locked = false) : locked_(locked) {}
  bool is_locked() const override { return locked_.load(); }
  void set_locked(bool locked) { locked_.store(locked); }

 private:
  std::atomic<bool> locked_;
};

// A state that is never locked: for callers that have no session service.
std::shared_ptr<const SessionLockState> never_locked_session();

}  // namespace voxmerin::platform
