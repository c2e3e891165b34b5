#pragma once

// Helpers shared by the runtime's source files.

#include <cstdint>
#include <limits>
#include <string>

#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"

namespace voxmerin::hotkey_runtime_detail {

inline std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

inline std::string error_text(const HotkeyListenerError& error) { return hotkey_listener_error_display(error); }

// "failed to {action}: {error}", or "{note}; failed to {action}: {error}".
inline std::string failed_to(const std::optional<std::string>& note, std::string_view action, const std::string& error) {
  std::string text = note ? *note + "; " : std::string();
  text += "failed to ";
  text += action;
  text += ": ";
  text += error;
  return text;
}

// With the runtime lock held.
inline bool dispatch_stopped_locked(const HotkeyRuntimeState& state) {
  return state.dispatch_generation != 0 && state.dispatch_generation == state.stopped_dispatch_generation;
}

}  // namespace voxmerin::hotkey_runtime_detail
