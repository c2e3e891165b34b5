#pragma once

// The failures of the runtime seams (runtime_seams.hpp): one type per seam,
// each with a kind the caller decides on and, where a layer below failed,
// that layer's own error. Their text is made only where it is written: the
// log record, the notice, the command's answer (`display()`).
//
//   if (auto queued = worker.enqueue_recognition_job(id, std::move(job)); !queued) {
//     if (queued.error().kind == ProcessingWorkerErrorKind::shutting_down) return;   // a quiet stop
//     log("recording_job_enqueue_failed", queued.error().display());
//   }

#include <cstdint>
#include <optional>
#include <string>

#include "voxmerin/common/io_error.hpp"

namespace voxmerin::core {

// ---- the model runner worker ----------------------------------------------------------

enum class ModelRunnerControlErrorKind : std::uint8_t {
  receiver_taken,  // the failure receiver was handed out before
  unavailable,     // the worker no longer takes commands
  not_stopped,     // the runner did not stop by the update's deadline
};

struct ModelRunnerControlError {
  ModelRunnerControlErrorKind kind = ModelRunnerControlErrorKind::unavailable;
  bool operator==(const ModelRunnerControlError&) const = default;
  std::string display() const;
};

// ---- the processing worker ------------------------------------------------------------

enum class ProcessingWorkerErrorKind : std::uint8_t { shutting_down, unavailable };

struct ProcessingWorkerError {
  ProcessingWorkerErrorKind kind = ProcessingWorkerErrorKind::unavailable;
  bool operator==(const ProcessingWorkerError&) const = default;
  std::string display() const;
};

// ---- the file processing worker -------------------------------------------------------

enum class FileWorkerErrorKind : std::uint8_t {
  shutting_down,   // the worker is stopping for the exit
  unavailable,     // no worker, or its thread has ended
  stop_timed_out,  // the running job did not end by the update's deadline
  store_failed,    // the data file's change failed (`io`)
  requeue_failed,  // the running item could not go back to the queue (`io`)
  recover_failed,  // interrupted items could not go back to the queue (`io`)
};

// One failure, or two met by the same call (an update stop whose requeue
// failed and whose wait timed out; a recovery whose wake-up failed too).
struct FileWorkerError {
  FileWorkerErrorKind kind = FileWorkerErrorKind::unavailable;
  std::optional<IoError> io;
  std::optional<FileWorkerErrorKind> also;  // the second failure, one without an I/O error

  static FileWorkerError of(FileWorkerErrorKind kind) { return {kind, std::nullopt, std::nullopt}; }
  static FileWorkerError store(IoError error) {
    return {FileWorkerErrorKind::store_failed, std::move(error), std::nullopt};
  }
  bool operator==(const FileWorkerError&) const = default;
  std::string display() const;
};

// ---- the windows ----------------------------------------------------------------------

enum class WindowErrorKind : std::uint8_t {
  main_window_missing,  // "main window is unavailable"
  widget_missing,       // "widget window is unavailable"
  tray_missing,         // "tray icon is unavailable"
  tray_not_created,     // the tray icon could not be made
  shell_failed,         // a window operation of the shell failed (`detail`: what failed)
};

struct WindowError {
  WindowErrorKind kind = WindowErrorKind::shell_failed;
  std::string detail;  // shell_failed: the operations that failed and the shell's texts

  static WindowError of(WindowErrorKind kind) { return {kind, {}}; }
  static WindowError shell(std::string detail) { return {WindowErrorKind::shell_failed, std::move(detail)}; }
  bool operator==(const WindowError&) const = default;
  std::string display() const;
};

}  // namespace voxmerin::core
