#pragma once

// The least runtimes the application core needs until the subsystems that
// own them plug in their own (each through its factory in AppFactories):
//
//   - processing and file processing workers: their named threads, which wait
//     for work and stop on request;
//   - recording runtime: requests are not carried out;
//   - update service: no update task;
//   - legacy transition: the step "sync_autolaunch" applying the autoLaunch
//     setting; no earlier installation is looked for.

#include <memory>

#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::app_core {

Result<std::unique_ptr<ProcessingWorker>, std::string> make_basic_processing_worker();
Result<std::shared_ptr<FileProcessingWorker>, std::string> make_basic_file_processing_worker();
std::shared_ptr<RecordingRuntime> make_basic_recording_runtime();
std::shared_ptr<AppUpdateService> make_basic_update_service();

}  // namespace voxmerin::app_core
