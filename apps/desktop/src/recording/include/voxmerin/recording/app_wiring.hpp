#pragma once

// Plugs the recording runtime into the desktop program: the factories of the
// runtime and of the prepared microphone (the runtime's slot), over the
// PulseAudio device service, the data store's settings, the shell's
// blocking pool and the update service; the widget's live levels and the
// level profiles (`widget-audio-profiles.json` in the data folder); the
// quick add of a replacement (managed by the shell, with the handlers of its
// two page commands added to the program's own).
//
//   AppFactories factories = basic_app_factories();
//   recording::use_recording_runtime(factories);

#include "voxmerin/app_core/app.hpp"

namespace voxmerin::recording {

void use_recording_runtime(app_core::AppFactories& factories);

}  // namespace voxmerin::recording
