/*
 * Hands every caller the same shared, never locked state, created on first use.
 */
#include "voxmerin/platform/session_lock.hpp"

namespace voxmerin::platform {

std::shared_ptr<const SessionLockState> never_locked_session() {
  static const auto state = std::make_shared<const FakeSessionLockState>(false);
  return state;
}

}  // namespace voxmerin::platform
