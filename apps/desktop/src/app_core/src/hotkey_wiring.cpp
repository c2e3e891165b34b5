// The global hotkeys of the App and the session events they follow.

#include "app_impl.hpp"
#include "voxmerin/app_core/session_events.hpp"

namespace voxmerin::app_core {

void App::start_hotkey_runtime() {
  // The session's lock state serves the key output; without a session
  // service it stays unlocked.
  auto session = std::make_shared<SessionEvents>();
  (void)session->start(nullptr);
  (void)registry().manage(session);
}

std::optional<std::string> App::take_hotkey_listener() { return std::nullopt; }

void App::cancel_hotkey_capture() {}

}  // namespace voxmerin::app_core
