/*
 * Checks the exact display texts of the model runner, worker and window errors. Each case builds
 * an error, calls display() at once and keeps the result beside the expected string; one loop at
 * the end compares the pairs. Rewording a text in the code therefore needs the same change here.
 */
#include "voxmerin/core/seam_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace voxmerin::core {
namespace {

// The texts the log records, notices and answers have always carried, now
// made from the kinds.
TEST(SeamErrors, TextsOfTheKinds) {
  using F = FileWorkerErrorKind;
  // An errno error, for which display() and message differ: the store case expects the code at the
  // end, the requeue case the message without it.
  const IoError busy = IoError::from_errno(EBUSY);
  // The message is the test's own, so the recovery text can be spelled out in full; the system's
  // wording for EBUSY may differ between platforms and is read from busy.message instead.
  const IoError plain = IoError::custom(IoErrorKind::Other, "file item is gone");
  // The pairs own their strings, because display() returns temporaries that a view would outlive.
  const std::pair<std::string, std::string> cases[] = {
      {ModelRunnerControlError{ModelRunnerControlErrorKind::receiver_taken}.display(),
       "model runner failure receiver is already owned"},
      {ModelRunnerControlError{ModelRunnerControlErrorKind::unavailable}.display(),
       "model runner worker is unavailable"},
      {ModelRunnerControlError{ModelRunnerControlErrorKind::not_stopped}.display(),
       "model runner did not stop before update installation"},
      {ProcessingWorkerError{ProcessingWorkerErrorKind::shutting_down}.display(), "processing worker is shutting down"},
      {ProcessingWorkerError{ProcessingWorkerErrorKind::unavailable}.display(), "processing worker is unavailable"},
      {FileWorkerError::of(F::shutting_down).display(), "file processing worker is shutting down"},
      {FileWorkerError::of(F::unavailable).display(), "file processing worker is unavailable"},
      {FileWorkerError::of(F::stop_timed_out).display(), "timed out while waiting for file processing to stop"},
      // The store's failure keeps its system code; the requeue and the
      // recovery name only the message, as their texts always did.
      {FileWorkerError::store(busy).display(), busy.message + " (os error " + std::to_string(EBUSY) + ")"},
      {FileWorkerError{F::requeue_failed, busy, F::stop_timed_out}.display(),
       busy.message + "; timed out while waiting for file processing to stop"},
      {FileWorkerError{F::recover_failed, plain, F::shutting_down}.display(),
       "failed to recover interrupted file tasks: file item is gone; file processing worker is shutting down"},
      {WindowError::of(WindowErrorKind::main_window_missing).display(), "main window is unavailable"},
      {WindowError::of(WindowErrorKind::widget_missing).display(), "widget window is unavailable"},
      {WindowError::of(WindowErrorKind::tray_missing).display(), "tray icon is unavailable"},
      {WindowError::of(WindowErrorKind::tray_not_created).display(), "failed to create the tray icon"},
      {WindowError::shell("failed to show main window: gone").display(), "failed to show main window: gone"},
  };
  // EXPECT_EQ carries on after a mismatch, so one wrong text does not hide the others.
  for (const auto& [made, text] : cases) EXPECT_EQ(made, text);
}

}  // namespace
}  // namespace voxmerin::core
