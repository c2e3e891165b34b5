#pragma once

// Lock, unlock, suspend and resume of the user's session, as events.
//
// The logind backend listens on the system bus for the login manager's
// PrepareForSleep signal and for Lock, Unlock and LockedHint of this
// process's session (sender org.freedesktop.login1 only, so no other client
// can fake them),
// and on the session bus for the screen saver's ActiveChanged. Its callbacks
// run on the GLib main context given at start, the thread that owns it.
//
//   auto monitor = start_logind_session_monitor(context, [](SessionEvent e) { ... });
//   if (!monitor) report(monitor.error());
//   monitor->reset();   // unsubscribes
//
// Tests drive their code with FakeSessionMonitor (fake_session_monitor.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

typedef struct _GMainContext GMainContext;

namespace voxmerin::platform {

enum class SessionEvent : std::uint8_t { lock, unlock, suspend, resume };
std::string_view session_event_name(SessionEvent event);

using SessionEventHandler = std::function<void(SessionEvent)>;

class SessionMonitor {
 public:
  virtual ~SessionMonitor() = default;
};

struct LogindMonitorOptions {
  // Bus addresses; empty: the system bus for logind, the session bus for the
  // screen saver.
  std::string system_bus_address;
  std::string session_bus_address;
  // The session object to watch; empty: the session of this process
  // (GetSessionByPID, then $XDG_SESSION_ID).
  std::string session_path;
};

// `context` null: the thread-default main context of the caller.
Result<std::unique_ptr<SessionMonitor>, std::string> start_logind_session_monitor(GMainContext* context,
                                                                                  SessionEventHandler handler,
                                                                                  LogindMonitorOptions options = {});

}  // namespace voxmerin::platform
