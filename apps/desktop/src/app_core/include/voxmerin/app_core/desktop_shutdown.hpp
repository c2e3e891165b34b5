#pragma once

// The ordered shutdown of the desktop components before the program exits or
// restarts: recording, stop worker, text selection, workers, model runner,
// hotkey listener and repeat worker, all within one 5-second budget; every
// component that does not stop cleanly is logged, then one summary line
// ("desktop_shutdown_completed") says whether the shutdown stayed cooperative.

#include <functional>
#include <optional>
#include <string>

#include "voxmerin/app_core/app_state.hpp"
#include "voxmerin/app_core/shutdown.hpp"

namespace voxmerin::app_core {

// What the shutdown stops besides AppState's own slots.
struct ShutdownParticipants {
  RecordingRuntime* recording = nullptr;  // null when no recording runtime is registered
  // Takes the active hotkey listener out and stops it; its cleanup error text.
  std::function<std::optional<std::string>()> take_active_hotkey_listener;
};

// Never fails towards the caller. `notify` (exit and restarts) also requests
// a user-interface synchronisation; the state's waiters are woken either way.
void shutdown_desktop_components(AppState& state, const ShutdownParticipants& participants, bool notify,
                                 const ShutdownBudget& budget = ShutdownBudget::starting_now());

}  // namespace voxmerin::app_core
