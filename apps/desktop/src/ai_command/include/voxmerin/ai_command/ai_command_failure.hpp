#pragma once

// Why an AI command inserted nothing, as the dictation's AI route learns it.
// The kind says who still has to tell the user; the text is what the log
// and the failure report carry.

#include <cstdint>
#include <string>

namespace voxmerin::ai_command {

struct AiCommandFailure {
  enum class Kind : std::uint8_t {
    command_failed,                // the request or its answer failed: "AI command failed: <code or text>"
    clipboard_selection_reported,  // the selection could not be copied; its notice is shown
    insertion_reported,            // the delivery of the answer failed and showed its notice
    cancelled,                     // the delivery was called off
  };
  Kind kind = Kind::command_failed;
  std::string text;
  bool operator==(const AiCommandFailure&) const = default;
};

}  // namespace voxmerin::ai_command
