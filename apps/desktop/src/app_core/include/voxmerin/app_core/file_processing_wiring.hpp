#pragma once

// The file transcription worker of the running program: the worker of
// voxmerin::file_transcription (apps/desktop/src/file_transcription) over the
// App's data store, core services and model runner. At the end of a batch
// the user hears the information sound when the main window has the focus
// (and notification sounds are on), and sees the summary notice otherwise.
// The default of AppFactories::file_processing_worker.

#include <memory>
#include <string>

#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/common/result.hpp"

namespace voxmerin::app_core {

class App;

Result<std::shared_ptr<FileProcessingWorker>, std::string> start_app_file_processing_worker(App& app);

}  // namespace voxmerin::app_core
