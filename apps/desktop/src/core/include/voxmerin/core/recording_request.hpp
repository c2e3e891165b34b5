#pragma once

// A request to start, stop or toggle the dictation's recording, as the
// hotkey, the tray or the system hands it to the recording runtime.

#include <cstdint>
#include <optional>
#include <string>

namespace voxmerin::core {

struct RecordingRequest {
  std::optional<std::uint64_t> request_id;
  std::string source;  // "hotkey", "tray", "system", "update_gate", ...
  bool operator==(const RecordingRequest&) const = default;
};

}  // namespace voxmerin::core
