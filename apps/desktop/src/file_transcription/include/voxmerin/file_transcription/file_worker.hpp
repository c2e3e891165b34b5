#pragma once

// The file transcription worker: one thread, "voxmerin-file-processing",
// that sleeps until woken, then takes the queued list items one at a time and
// runs the file job on each. When the list has no queued item left it emits
// "desktop-file-batch-completed" {"completedCount", "failedCount"} and gives
// the batch's feedback (unless an item was cancelled or the list cleared
// during the batch).
//
//   auto worker = start_file_processing_worker(deps);   // then wake() once
//   worker->cancel_task(id);                             // under the worker's lock
//   worker->stop_for_update(5s); ... worker->recover_interrupted_tasks();
//   worker->set_shutdown_deadline(budget); worker->join(budget, issues);
//
// Lock order: the worker's state lock, then the store's list lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/common/named_thread.hpp"

#include "voxmerin/core/seam_errors.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/file_transcription/file_job.hpp"

namespace voxmerin::file_transcription {

struct FileWorkerDeps {
  std::shared_ptr<DesktopDataStore> store;
  std::shared_ptr<core::CoreServices> core;
  // The recognition requests; none fails each file with the runner's error.
  std::shared_ptr<model_runner::ModelRunnerWorker> runner;
  // The end of a batch that was not interrupted (both counters not 0).
  std::function<void(std::uint32_t completed, std::uint32_t failed)> batch_feedback;
  std::vector<std::string> ffmpeg_programs;  // empty: ffmpeg_candidates()
  std::filesystem::path temp_base;           // empty: the per-user temporary folder
};

struct FileWorkerShared;

// The handle the program keeps. Dropping it stops the thread within 250 ms.
class FileTranscriptionWorker {
 public:
  explicit FileTranscriptionWorker(std::shared_ptr<FileWorkerShared> shared);
  ~FileTranscriptionWorker();
  FileTranscriptionWorker(const FileTranscriptionWorker&) = delete;
  FileTranscriptionWorker& operator=(const FileTranscriptionWorker&) = delete;

  // shutting_down, unavailable.
  Result<void, core::FileWorkerError> wake();
  // Clears the list; a running job is cancelled.
  Result<FilesSnapshot, core::FileWorkerError> clear_queue();
  // Cancels a queued or running item; none when no item has the id or it is
  // neither queued nor processing. Errors: the store's (store_failed).
  Result<std::optional<FilesSnapshot>, core::FileWorkerError> cancel_task(std::string_view task_id);
  // Pauses the worker, puts a running item back in the queue and waits for
  // the job to end, at most `timeout`.
  Result<void, core::FileWorkerError> stop_for_update(std::chrono::milliseconds timeout);
  // Puts interrupted items back in the queue, ends the pause and wakes.
  Result<void, core::FileWorkerError> recover_interrupted_tasks();
  // Records the exit's deadlines (the earlier wins), cancels the running job.
  void set_shutdown_deadline(const core::ShutdownBudget& budget);
  // Joins the thread by the budget (component "file_processing_worker").
  void join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues);

  Result<void, std::string> start();

 private:
  std::shared_ptr<FileWorkerShared> s_;
  std::mutex thread_mutex_;
  std::optional<NamedThread> thread_;
};

// Starts the thread; the thread-start error's text otherwise.
Result<std::shared_ptr<FileTranscriptionWorker>, std::string> start_file_processing_worker(FileWorkerDeps deps);

// The summary notice of a batch: its text and whether it is a warning.
struct BatchSummary {
  std::string message;
  bool warning = false;
};
BatchSummary file_batch_summary(std::uint32_t completed, std::uint32_t failed);

}  // namespace voxmerin::file_transcription
