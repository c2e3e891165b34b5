#pragma once

// The user's session as the whole program sees it: one logind monitor (lock,
// unlock, suspend, resume) on the main thread's context, the lock state that
// the key output reads (no synthetic input while the session is locked), and
// the handlers of the runtimes that follow the session (the hotkey runtime's
// resume monitor).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/session_lock.hpp"
#include "voxmerin/platform/session_monitor.hpp"

namespace voxmerin::app_core {

class SessionEvents : public std::enable_shared_from_this<SessionEvents> {
 public:
  // Starts the logind monitor once on `context` (null: the caller's default);
  // the error text when the session service cannot be reached.
  Result<void, std::string> start(GMainContext* context);
  // Adds a handler; destroying the returned monitor removes it. Fails when
  // the session service could not be reached.
  Result<std::unique_ptr<platform::SessionMonitor>, std::string> subscribe(platform::SessionEventHandler handler);
  std::shared_ptr<const platform::SessionLockState> lock_state() const { return lock_; }

  // One event: the lock state follows it, then every handler runs.
  void dispatch(platform::SessionEvent event);

 private:
  class Lock final : public platform::SessionLockState {
   public:
    bool is_locked() const override { return locked.load(); }
    std::atomic<bool> locked{false};
  };

  std::shared_ptr<Lock> lock_ = std::make_shared<Lock>();
  std::mutex mutex_;
  std::unique_ptr<platform::SessionMonitor> monitor_;
  std::optional<std::string> start_error_;
  std::map<std::uint64_t, platform::SessionEventHandler> handlers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace voxmerin::app_core
