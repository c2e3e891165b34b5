/*
 * Turns the error kinds of the model runner, the workers and the windows into display texts. The
 * switches have no default; the return after each covers a value no case names.
 */
#include "voxmerin/core/seam_errors.hpp"

namespace voxmerin::core {

std::string ModelRunnerControlError::display() const {
  switch (kind) {
    case ModelRunnerControlErrorKind::receiver_taken: return "model runner failure receiver is already owned";
    case ModelRunnerControlErrorKind::unavailable: return "model runner worker is unavailable";
    case ModelRunnerControlErrorKind::not_stopped: return "model runner did not stop before update installation";
  }
  return "model runner worker is unavailable";
}

std::string ProcessingWorkerError::display() const {
  return kind == ProcessingWorkerErrorKind::shutting_down ? "processing worker is shutting down"
                                                          : "processing worker is unavailable";
}

namespace {

std::string file_worker_text(FileWorkerErrorKind kind, const std::optional<IoError>& io) {
  // Without an IoError this stays empty: requeue_failed then gives an empty text, and
  // recover_failed ends after its colon.
  const std::string message = io ? io->message : std::string();
  switch (kind) {
    case FileWorkerErrorKind::shutting_down: return "file processing worker is shutting down";
    case FileWorkerErrorKind::unavailable: return "file processing worker is unavailable";
    case FileWorkerErrorKind::stop_timed_out: return "timed out while waiting for file processing to stop";
    // Uses display() rather than the bare message, so the system error code stays in the text.
    case FileWorkerErrorKind::store_failed: return io ? io->display() : std::string();
    case FileWorkerErrorKind::requeue_failed: return message;
    case FileWorkerErrorKind::recover_failed: return "failed to recover interrupted file tasks: " + message;
  }
  return message;
}

}  // namespace

std::string FileWorkerError::display() const {
  std::string text = file_worker_text(kind, io);
  // The second kind gets no IoError, so it should be one with a fixed text: requeue_failed plus
  // stop_timed_out gives the message, "; " and the timeout sentence.
  if (also) text += "; " + file_worker_text(*also, std::nullopt);
  return text;
}

std::string WindowError::display() const {
  switch (kind) {
    case WindowErrorKind::main_window_missing: return "main window is unavailable";
    case WindowErrorKind::widget_missing: return "widget window is unavailable";
    case WindowErrorKind::tray_missing: return "tray icon is unavailable";
    case WindowErrorKind::tray_not_created: return "failed to create the tray icon";
    // There is no fixed text here, so the detail has to say by itself what failed.
    case WindowErrorKind::shell_failed: return detail;
  }
  return detail;
}

}  // namespace voxmerin::core
