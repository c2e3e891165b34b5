/*
 * Transcribes queued files one after another on a background thread. Callers change the list in
 * the data store and wake the thread, which claims the next item, runs it with no lock held and
 * repeats until nothing can be claimed; then it reports the batch totals. Both sides meet in one
 * shared structure: one mutex guards the wake count and the ended flag, another the running task
 * and the pause and interrupt flags. A cancel token ends a job midway. At shutdown the deadline is
 * set first, which also cancels and wakes, and the join follows.
 */
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/file_transcription/file_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/thread_priority.hpp"
#include "voxmerin/json/value.hpp"

namespace voxmerin::file_transcription {

namespace {

using namespace std::chrono_literals;
using core::ShutdownBudget;
using core::ShutdownIssueLog;

using core::FileWorkerError;
using core::FileWorkerErrorKind;

}  // namespace

struct CurrentFileTask {
  std::string id;
  CancelToken cancel{};
  // Goes with the id to name one run of an item: the requeue passes both to the store, and the
  // loop compares both before it clears the entry.
  std::uint64_t attempt = 0;
};

// Everything the thread and the callers share; the thread owns a reference,
// so a thread let go at the deadline never touches freed state.
struct FileWorkerShared {
  FileWorkerDeps deps;
  std::shared_ptr<SharedShutdownDeadlines> deadlines = std::make_shared<SharedShutdownDeadlines>();
  std::atomic<bool> shutdown{false};

  // Wake-ups: a count, so none is lost; a pass serves all that came before it.
  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  std::uint64_t wakes = 0;
  // Set under wake_mutex once the loop has returned, so wake() answers unavailable instead of
  // counting a wake-up nobody will serve.
  bool thread_ended = false;

  std::mutex state_mutex;  // before the store's list lock
  std::condition_variable idle;
  // Set under the same lock as the claim, so a caller holding state_mutex never sees a claimed
  // item that it cannot cancel.
  std::optional<CurrentFileTask> current;
  // Set by stop_for_update and lifted only by recover_interrupted_tasks, so a stop that failed or
  // timed out still leaves the worker paused.
  bool paused = false;
  // Belongs to the batch in progress: set by a clear or a cancel, taken back at the batch's end,
  // where it silences the feedback callback but not the UI event.
  bool interrupted = false;

  Result<void, FileWorkerError> wake() {
    if (shutdown.load()) return Err(FileWorkerError::of(FileWorkerErrorKind::shutting_down));
    std::lock_guard lock(wake_mutex);
    if (thread_ended) return Err(FileWorkerError::of(FileWorkerErrorKind::unavailable));
    ++wakes;
    wake_cv.notify_one();
    return Ok{};
  }
  // Waits for a wake-up, or until the retry delay passed.
  void wait(std::optional<std::chrono::milliseconds> retry) {
    std::unique_lock lock(wake_mutex);
    // The predicate reads the count, so a wake-up sent while a job was running ends the next wait
    // at once, and a spurious one goes back to sleep.
    auto woken = [&] { return wakes > 0; };
    if (retry) {
      wake_cv.wait_for(lock, *retry, woken);
    } else {
      wake_cv.wait(lock, woken);
    }
    // Three wake-ups during one job become a single pass, which is enough because a pass drains
    // the whole queue.
    wakes = 0;
  }
  // Works on a snapshot, so the answer can be out of date at once; the claim itself decides what
  // is really taken.
  bool any_queued() const {
    auto items = desktop_data_store_files_snapshot(*deps.store).items;
    return std::any_of(items.begin(), items.end(),
                       [](const auto& i) { return i.status == FileTranscriptionStatus::Queued; });
  }
  // False when the running job has not ended by the deadline.
  bool wait_idle(MonotonicTime deadline) {
    std::unique_lock lock(state_mutex);
    // Returns at once when no job runs. The wait releases state_mutex, which the worker needs to
    // clear the current task.
    return idle.wait_until(lock, deadline, [&] { return !current.has_value(); });
  }
};

namespace {
using Shared = FileWorkerShared;

// Stays at the maximum, since wrapping to 0 could make a full batch look like an empty one.
void add_saturating(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// The failures of one call, the first with its I/O error; none when both went well.
std::optional<FileWorkerError> joined_errors(std::optional<FileWorkerError> first,
                                             std::optional<FileWorkerErrorKind> second) {
  // A lone second error becomes the main one; with both, for example requeue_failed and
  // stop_timed_out, the second travels in the first's also field.
  if (!first) return second ? std::optional(FileWorkerError::of(*second)) : std::nullopt;
  first->also = second;
  return first;
}

FileJobResult run_job(Shared& s, const FileTranscriptionJob& claim, const CancelToken& cancel) {
  if (!s.deps.runner) {
    // Without a runner there is nothing to transcribe with: the item fails.
    FileTaskFailure failure{"model runner is unavailable",
                            std::nullopt,
                            "file_vad_failed",
                            "file_processing_failed",
                            "Не удалось обработать файл.",
                            "Повторите обработку файла.",
                            true};
    auto stored = desktop_data_store_finish_file_item(*s.deps.store, claim.id, claim.attempt,
                                                      record_file_task_failure(failure, *s.deps.core));
    // Listeners hear of a change only when the store call succeeded and its result is set; the job
    // counts as failed either way.
    if (stored.ok() && *stored) emit_desktop_files_changed(*s.deps.store, *s.deps.core);
    return FileJobResult::failed;
  }
  FileJobContext context{*s.deps.store, *s.deps.runner,         *s.deps.core,
                         s.deadlines,   s.deps.ffmpeg_programs, s.deps.temp_base};
  return transcribe_file_task(context, claim, cancel);
}

// The outer loop sleeps, the inner one drains the queue. Every break leads back to the wait, and
// only shutdown returns.
void run_file_processing_loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::uint32_t completed = 0, failed = 0;
  // Empty means sleep until woken; a failed claim sets a delay, after which the thread tries again
  // unasked.
  std::optional<std::chrono::milliseconds> retry;
  bool claim_failure_logged = false;
  for (;;) {
    s.wait(retry);
    for (;;) {
      // Looked at before each claim, so items still queued at shutdown are not started.
      if (s.shutdown.load()) return;
      bool paused;
      {
        std::lock_guard lock(s.state_mutex);
        paused = s.paused;
      }
      std::optional<FileTranscriptionJob> claim;
      CancelToken cancel;
      if (!paused && s.any_queued()) {
        std::unique_lock lock(s.state_mutex);
        // Checked again under the lock: a pause may have come since the first read, and a claim
        // made now would start a job after stop_for_update had found none running and reported
        // success.
        if (!s.paused) {
          auto claimed = desktop_data_store_start_next_file_item(*s.deps.store);
          if (!claimed) {
            lock.unlock();
            // Consecutive failures wait 100, 200, 400, 800, 1600 and then 2000 ms each time.
            retry = retry ? std::min<std::chrono::milliseconds>(*retry * 2, 2000ms) : 100ms;
            // One log line covers a whole run of failures; the flag is cleared when a pass finds
            // nothing to claim.
            if (!claim_failure_logged) {
              s.deps.core->log(AppLogLevel::error, "file_queue_claim_failed",
                               claimed.error().message + "; retry_ms=" + std::to_string(retry->count()));
              claim_failure_logged = true;
            }
            break;  // wait with the retry delay
          }
          claim = *claimed;
          // The claim can be empty although an item was queued a moment ago, as a caller may have
          // cancelled or cleared it in between.
          if (claim) s.current = CurrentFileTask{claim->id, cancel, claim->attempt};
        }
      }
      if (claim) {
        emit_desktop_files_changed(*s.deps.store, *s.deps.core);
        switch (run_job(s, *claim, cancel)) {
          case FileJobResult::completed: add_saturating(completed); break;
          case FileJobResult::failed: add_saturating(failed); break;
          case FileJobResult::not_counted: break;
        }
        std::lock_guard lock(s.state_mutex);
        if (s.current && s.current->id == claim->id && s.current->attempt == claim->attempt) {
          s.current.reset();
          // Releases a stop_for_update that waits for the job to end.
          s.idle.notify_all();
        }
        continue;
      }

      // Nothing claimable.
      retry.reset();
      claim_failure_logged = false;
      // Leaves before the totals are taken, so they carry over: 2 files done before a pause and 3
      // after it are reported as 5. A later wake() resumes the pass.
      if (s.any_queued()) break;  // paused, or an item arrived meanwhile
      bool interrupted;
      {
        std::lock_guard lock(s.state_mutex);
        // Read and cleared even when there is nothing to report, so an old cancel does not silence
        // the next batch.
        interrupted = std::exchange(s.interrupted, false);
      }
      const std::uint32_t done = std::exchange(completed, 0), bad = std::exchange(failed, 0);
      // A wake-up with no work, or a batch whose jobs were all not counted, ends without an event.
      if (done == 0 && bad == 0) break;
      (void)s.deps.core->emit_ui_event(frontend_contract::events::file_batch_completed,
                                       *json::to_value(FileBatchResult{done, bad}));
      if (!interrupted && s.deps.batch_feedback) s.deps.batch_feedback(done, bad);
      break;
    }
  }
}

}  // namespace

FileTranscriptionWorker::FileTranscriptionWorker(std::shared_ptr<FileWorkerShared> shared) : s_(std::move(shared)) {}

// Stops the thread for an owner that did not do it, waiting on a budget of 250 ms; issues go to a
// local log that is dropped.
FileTranscriptionWorker::~FileTranscriptionWorker() {
  auto now = std::chrono::steady_clock::now();
  ShutdownBudget budget{now, now, now + 250ms};
  set_shutdown_deadline(budget);
  ShutdownIssueLog discarded(budget);
  join(budget, discarded);
}

Result<void, std::string> FileTranscriptionWorker::start() {
  // The thread captures the shared state and not this, so it may outlive the worker object.
  auto spawned = NamedThread::spawn("voxmerin-file-processing", [shared = s_] {
    run_as_background_thread();  // behind the dictation, and so is every FFmpeg it starts
    run_file_processing_loop(shared);
    std::lock_guard lock(shared->wake_mutex);
    shared->thread_ended = true;
  });
  if (!spawned) return Err(spawned.error());
  thread_.emplace(std::move(*spawned));
  return Ok{};
}

Result<void, FileWorkerError> FileTranscriptionWorker::wake() { return s_->wake(); }

// The lock is held across the store call, so the loop cannot claim an item between the clearing
// and the cancel.
Result<FilesSnapshot, FileWorkerError> FileTranscriptionWorker::clear_queue() {
  std::lock_guard lock(s_->state_mutex);
  // Must be read before the clearing, after which no item would be queued any more.
  const bool busy = s_->current.has_value() || s_->any_queued();
  auto cleared = desktop_data_store_clear_file_items(*s_->deps.store);
  // A failed clearing leaves the running job alone.
  if (!cleared) return Err(FileWorkerError::store(std::move(cleared).error()));
  if (busy) {
    s_->interrupted = true;
    if (s_->current) s_->current->cancel.request();
  }
  return *cleared;
}

Result<std::optional<FilesSnapshot>, FileWorkerError> FileTranscriptionWorker::cancel_task(std::string_view task_id) {
  std::lock_guard lock(s_->state_mutex);
  auto cancelled = desktop_data_store_cancel_file_item(*s_->deps.store, task_id);
  if (!cancelled) return Err(FileWorkerError::store(std::move(cancelled).error()));
  // An empty result means the store cancelled nothing, so neither the flag nor the job is touched.
  if (*cancelled) {
    s_->interrupted = true;
    if (s_->current && s_->current->id == task_id) s_->current->cancel.request();
  }
  return std::move(*cancelled);
}

// Pauses first, so the requeued item is not claimed again at once. The wait follows even when the
// requeue failed, and both errors are returned together.
Result<void, FileWorkerError> FileTranscriptionWorker::stop_for_update(std::chrono::milliseconds timeout) {
  // Fixed at the start, so time spent on locks and the store counts against the timeout.
  const MonotonicTime deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<CurrentFileTask> running;
  {
    std::lock_guard lock(s_->state_mutex);
    s_->paused = true;
    if (s_->current) {
      s_->current->cancel.request();
      // A copy, because the worker may clear the shared entry as soon as the lock is released.
      running = s_->current;
    }
  }
  std::optional<FileWorkerError> first;
  std::optional<FileWorkerErrorKind> second;
  if (running) {
    auto requeued = desktop_data_store_requeue_file_item(*s_->deps.store, running->id, running->attempt);
    if (!requeued) {
      first = FileWorkerError{FileWorkerErrorKind::requeue_failed, std::move(requeued).error(), std::nullopt};
    } else if (*requeued) {
      emit_desktop_files_changed(*s_->deps.store, *s_->deps.core);
    }
  }
  if (!s_->wait_idle(deadline)) second = FileWorkerErrorKind::stop_timed_out;
  if (auto failed = joined_errors(std::move(first), second)) return Err(std::move(*failed));
  return Ok{};
}

Result<void, FileWorkerError> FileTranscriptionWorker::recover_interrupted_tasks() {
  std::optional<FileWorkerError> first;
  std::optional<FileWorkerErrorKind> second;
  auto recovered = desktop_data_store_recover_interrupted_file_items(*s_->deps.store);
  if (!recovered) {
    first = FileWorkerError{FileWorkerErrorKind::recover_failed, std::move(recovered).error(), std::nullopt};
  } else if (*recovered) {
    emit_desktop_files_changed(*s_->deps.store, *s_->deps.core);
  }
  {
    std::lock_guard lock(s_->state_mutex);
    // Lifted before the wake-up, or the thread could wake, find itself paused and sleep again. It
    // is lifted even when the recovery failed, so queued items still run.
    s_->paused = false;
  }
  if (auto woken = s_->wake(); !woken) second = woken.error().kind;
  if (auto failed = joined_errors(std::move(first), second)) return Err(std::move(*failed));
  return Ok{};
}

// The order matters: the deadline is in place before the flag and the cancel, so a job that
// notices either one already finds it.
void FileTranscriptionWorker::set_shutdown_deadline(const ShutdownBudget& budget) {
  s_->deadlines->offer(budget);
  s_->shutdown.store(true);
  {
    std::lock_guard lock(s_->state_mutex);
    if (s_->current) s_->current->cancel.request();
  }
  std::lock_guard lock(s_->wake_mutex);
  // Counts directly because wake() refuses once the shutdown flag is set, and the thread may be
  // sleeping with no time limit.
  ++s_->wakes;
  s_->wake_cv.notify_one();
}

void FileTranscriptionWorker::join(const ShutdownBudget& budget, ShutdownIssueLog& issues) {
  std::optional<NamedThread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    // Taken out under the mutex so that the waiting happens without it and a second caller finds
    // no thread.
    thread = std::move(thread_);
    // A moved-from optional still holds a value, so it has to be emptied explicitly.
    thread_.reset();
  }
  core::join_thread_with_deadline(thread, "file_processing_worker", budget, issues);
}

// The flag is true as soon as one file failed: 3 and 0 give false, 3 and 1 or 0 and 2 give true,
// each with its own wording.
BatchSummary file_batch_summary(std::uint32_t completed, std::uint32_t failed) {
  if (failed == 0) return {"Обработка файлов завершена.\nУспешно: " + std::to_string(completed) + ".", false};
  if (completed == 0) return {"Не удалось распознать файлы.\nОшибок: " + std::to_string(failed) + ".", true};
  return {"Обработка файлов завершена.\nУспешно: " + std::to_string(completed) +
              ". С ошибкой: " + std::to_string(failed) + ".",
          true};
}

Result<std::shared_ptr<FileTranscriptionWorker>, std::string> start_file_processing_worker(FileWorkerDeps deps) {
  auto shared = std::make_shared<FileWorkerShared>();
  // Filled in before the thread starts, which then reads it without a lock.
  shared->deps = std::move(deps);
  auto worker = std::make_shared<FileTranscriptionWorker>(shared);
  if (auto started = worker->start(); !started) return Err(started.error());
  return worker;
}

}  // namespace voxmerin::file_transcription
