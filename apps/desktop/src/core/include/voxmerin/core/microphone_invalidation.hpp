#pragma once

// Why the kept-open microphone is let go: the computer resumed, the session
// was unlocked, an update is about to be installed, or the program quits.
// The hotkey runtime asks for it; the recording runtime's slot acts on it.

#include <cstdint>
#include <string_view>

namespace voxmerin::core {

enum class PreparedMicrophoneInvalidation : std::uint8_t { resume = 0, unlock = 1, update_gate = 2, shutdown = 3 };

// "resume", "unlock", "update_gate", "shutdown": the reason the log names.
std::string_view prepared_microphone_invalidation_name(PreparedMicrophoneInvalidation reason);

}  // namespace voxmerin::core
