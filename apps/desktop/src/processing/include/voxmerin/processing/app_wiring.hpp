#pragma once

// Plugs the dictation processing worker into the desktop program: its
// factory builds the processing context over the App (AppState's text-output
// slot and flags, the update service, the main window, the data store, the
// model runner, the caret-context provider) with the program's shared key
// output, and starts the worker.
//
//   AppFactories factories = basic_app_factories();
//   processing::use_processing_worker(factories);

#include "voxmerin/app_core/app.hpp"

namespace voxmerin::processing {

void use_processing_worker(app_core::AppFactories& factories);

}  // namespace voxmerin::processing
