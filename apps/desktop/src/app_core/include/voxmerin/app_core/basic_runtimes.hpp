#pragma once

// The least runtimes the application core needs until the subsystems that
// own them plug in their own (each through its factory in AppFactories):
//
//   - processing worker: its named thread, which takes recognition jobs and
//     hands them to a sink (the program logs "recognition_job_received" and
//     counts the job as finished);
//   - file processing worker: its named thread, which waits for work and stops
//     on request;
//   - recording runtime: requests are not carried out; the microphone test
//     records 3 s from the chosen (or default) microphone without the
//     prepared microphone;
//   - update service: no update task;

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voxmerin/app_core/runtime_seams.hpp"
#include "voxmerin/diagnostics/app_log.hpp"

namespace voxmerin {
class Shell;
}

namespace voxmerin::app_core {

// Told every recognition job the basic processing worker takes, on its thread.
using RecognitionJobSink = std::function<void(std::uint64_t job_id, RecognitionJob job)>;
Result<std::unique_ptr<ProcessingWorker>, std::string> make_basic_processing_worker(RecognitionJobSink sink = {});
Result<std::shared_ptr<FileProcessingWorker>, std::string> make_basic_file_processing_worker();
// `selected_microphone` gives the settings' microphone choice (none: the default).
std::shared_ptr<RecordingRuntime> make_basic_recording_runtime(
    std::function<std::optional<std::string>()> selected_microphone = {});
std::shared_ptr<AppUpdateService> make_basic_update_service();

}  // namespace voxmerin::app_core
