/*
 * Maps each invalidation reason to a fixed text; shutdown breaks out of the switch to share the
 * final return with values no case names.
 */
#include "voxmerin/core/microphone_invalidation.hpp"

namespace voxmerin::core {

std::string_view prepared_microphone_invalidation_name(PreparedMicrophoneInvalidation reason) {
  switch (reason) {
    case PreparedMicrophoneInvalidation::resume: return "resume";
    case PreparedMicrophoneInvalidation::unlock: return "unlock";
    case PreparedMicrophoneInvalidation::update_gate: return "update_gate";
    case PreparedMicrophoneInvalidation::shutdown: break;
  }
  return "shutdown";
}

}  // namespace voxmerin::core
