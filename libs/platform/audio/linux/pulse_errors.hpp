#pragma once

// How a PulseAudio error number becomes a failure of the audio device
// service: a source or sink that is gone (no such entity, stream killed) is
// "device not available"; everything else is backend-specific with the
// server's own text, which the capture library then classifies (access
// denied, busy).

#include "voxmerin/platform/audio.hpp"

namespace voxmerin::platform {

AudioFailure pulse_failure(int pa_error);

}  // namespace voxmerin::platform
