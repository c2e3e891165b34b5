#pragma once

// The least runtimes the application core needs until the subsystems that
// own them plug in their own (each through its factory in AppFactories):
//
//   - processing and file processing workers: their named threads, which wait
//     for work and stop on request;
//   - recording runtime: requests are not carried out; the microphone test
//     records 3 s from the chosen (or default) microphone without the
//     prepared microphone;
//   - update service: no update task;
//   - windows: the main window, the widget window, the tray with its six
//     items, notices written to the application log ("desktop_notice_shown")
//     instead of a notification window.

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

Result<std::unique_ptr<ProcessingWorker>, std::string> make_basic_processing_worker();
Result<std::shared_ptr<FileProcessingWorker>, std::string> make_basic_file_processing_worker();
// `selected_microphone` gives the settings' microphone choice (none: the default).
std::shared_ptr<RecordingRuntime> make_basic_recording_runtime(
    std::function<std::optional<std::string>()> selected_microphone = {});
std::shared_ptr<AppUpdateService> make_basic_update_service();

struct ShellWindowsOptions {
  bool hardware_acceleration = true;
  std::string tray_icon;  // a PNG path or an icon theme name
  bool elevated = false;  // the tooltip says so
};
// The windows over the shell (main thread work is posted to it).
std::shared_ptr<DesktopWindows> make_shell_windows(Shell& shell, AppLogHandle log, ShellWindowsOptions options);

}  // namespace voxmerin::app_core
