/*
 * Keeps the list of files to transcribe as a small state machine: queued items are claimed, report
 * progress, and end completed, failed or cancelled, from where some can be queued again. The
 * functions on a plain list hold the rules, and the store functions after them run those rules
 * inside change_files, supplying the clock where a time is needed. Two counters tie it together:
 * the list revision rises with each change made, and an item's attempt number tells current work
 * from outdated work. An empty optional means the request did not apply and nothing changed.
 */
#include "voxmerin/desktop_data/files.hpp"
#include "voxmerin/common/result.hpp"

#include <cmath>
#include <limits>

#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Result<void, IoError> bump_revision(FilesSnapshot& list) {
  // Overflow is reported rather than wrapped, because a revision that fell back to 0 would look
  // older than snapshots already handed out.
  if (list.revision == kMax) return Err(other_io_error("files snapshot revision overflow"));
  ++list.revision;
  return Ok{};
}

Result<void, IoError> bump_attempt(FileTranscriptionItem& item) {
  // Wrapping could bring back a number that an old job still carries, and its results would then
  // be accepted.
  if (item.attempt == kMax) return Err(other_io_error("file task attempt overflow"));
  ++item.attempt;
  return Ok{};
}

FileTranscriptionItem* find_item(FilesSnapshot& list, std::string_view id) {
  for (auto& item : list.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The processing item with this id and attempt.
FileTranscriptionItem* find_running(FilesSnapshot& list, std::string_view id, std::uint64_t attempt) {
  // The attempt must match as well as the ID. If a job started as attempt 3 and the item was
  // cancelled and retried since, the item is at 5 and the late report is ignored.
  FileTranscriptionItem* item = find_item(list, id);
  if (!item || item->attempt != attempt || item->status != FileTranscriptionStatus::Processing) {
    return nullptr;
  }
  return item;
}

// Puts an item back in the queue under a new attempt, so reports from the earlier run no longer
// match. The text and subtitle segments stay; a caller that wants them gone clears them itself.
Result<void, IoError> requeue(FileTranscriptionItem& item) {
  if (auto r = bump_attempt(item); !r) return r;
  item.status = FileTranscriptionStatus::Queued;
  item.progress = 0.0f;
  item.startedAtMs.reset();
  item.finishedAtMs.reset();
  item.error.reset();
  return Ok{};
}

using MaybeSnapshot = Result<std::optional<FilesSnapshot>, IoError>;

// Call this after the item has been edited, since the snapshot it returns is a copy of the list as
// it stands. On success the optional always holds a value.
MaybeSnapshot changed(FilesSnapshot& list) {
  VOXMERIN_TRY(bump_revision(list));
  return std::optional<FilesSnapshot>(list);
}

}  // namespace

Result<FilesSnapshot, IoError> append_file_tasks(FilesSnapshot& list, std::vector<FileTranscriptionItem> items) {
  bool appended = false;
  for (FileTranscriptionItem& item : items) {
    bool known = false;
    // The path decides what is a duplicate, not the ID. The list grows during the loop, so two new
    // items with the same path in one call add just one.
    for (const auto& existing : list.items) known = known || existing.path == item.path;
    if (known) continue;
    list.items.push_back(std::move(item));
    appended = true;
  }
  // One call raises the revision by at most 1 however many items it adds, and not at all when all
  // were duplicates.
  if (appended) {
    VOXMERIN_TRY(bump_revision(list));
  }
  return list;
}

// Takes the first queued item in list order. The job carries the attempt number, which the worker
// must hand back with its progress and its result.
Result<std::optional<FileTranscriptionJob>, IoError> claim_next_queued_file_task(FilesSnapshot& list,
                                                                                 std::uint64_t now_ms) {
  for (auto& item : list.items) {
    if (item.status != FileTranscriptionStatus::Queued) continue;
    // Raised before the item is touched, so on overflow the item is still queued.
    VOXMERIN_TRY(bump_revision(list));
    item.status = FileTranscriptionStatus::Processing;
    item.progress = 12.0f;
    item.startedAtMs = now_ms;
    item.finishedAtMs.reset();
    return std::optional<FileTranscriptionJob>(FileTranscriptionJob{item.id, item.path, item.attempt});
  }
  return std::optional<FileTranscriptionJob>();
}

MaybeSnapshot update_file_task_progress(FilesSnapshot& list, std::string_view id, std::uint64_t attempt,
                                        FileProgressUpdate update) {
  FileTranscriptionItem* item = find_running(list, id, attempt);
  if (!item) return std::optional<FilesSnapshot>();
  // Progress never moves backwards within an attempt: a report of 5 after the starting 12 leaves
  // 12 in place. A NaN report is ignored, while a NaN already stored gives way to any real number.
  // Text and segments are taken either way, and the revision rises even if the number stayed.
  if (std::isnan(item->progress) || (!std::isnan(update.progress) && update.progress > item->progress)) {
    if (!std::isnan(update.progress)) item->progress = update.progress;
  }
  if (update.text) item->text = std::move(*update.text);
  if (update.segments) item->subtitleSegments = std::move(*update.segments);
  return changed(list);
}

MaybeSnapshot complete_file_task(FilesSnapshot& list, std::string_view id, std::uint64_t attempt,
                                 FileTaskOutcome outcome, std::uint64_t now_ms) {
  FileTranscriptionItem* item = find_running(list, id, attempt);
  if (!item) return std::optional<FilesSnapshot>();
  // Failure also ends at 100, as the number says that work is over; the status tells how it went.
  item->progress = 100.0f;
  item->finishedAtMs = now_ms;
  if (auto* output = std::get_if<FileTranscriptionOutput>(&outcome)) {
    item->status = FileTranscriptionStatus::Completed;
    item->text = std::move(output->text);
    item->subtitleSegments = std::move(output->segments);
    item->error.reset();
  } else {
    item->status = FileTranscriptionStatus::Error;
    // A failed item loses its segments but keeps the text received so far.
    item->subtitleSegments.clear();
    item->error = std::move(std::get<AppError>(outcome));
  }
  return changed(list);
}

MaybeSnapshot requeue_stopped_file_task(FilesSnapshot& list, std::string_view id, std::uint64_t attempt) {
  FileTranscriptionItem* item = find_running(list, id, attempt);
  if (!item) return std::optional<FilesSnapshot>();
  VOXMERIN_TRY(requeue(*item));
  return changed(list);
}

// Requeues every item still marked as processing, for use when no worker is running them any more.
// Several items share a single revision step.
MaybeSnapshot requeue_processing_file_tasks(FilesSnapshot& list) {
  bool any = false;
  for (auto& item : list.items) {
    if (item.status != FileTranscriptionStatus::Processing) continue;
    VOXMERIN_TRY(requeue(item));
    any = true;
  }
  if (!any) return std::optional<FilesSnapshot>();
  return changed(list);
}

MaybeSnapshot cancel_file_task(FilesSnapshot& list, std::string_view id, std::uint64_t now_ms) {
  FileTranscriptionItem* item = find_item(list, id);
  if (!item ||
      (item->status != FileTranscriptionStatus::Queued && item->status != FileTranscriptionStatus::Processing)) {
    return std::optional<FilesSnapshot>();
  }
  // The new attempt number is what cuts off a worker still busy with this item: its next report
  // finds no match.
  VOXMERIN_TRY(bump_attempt(*item));
  item->status = FileTranscriptionStatus::Cancelled;
  item->progress = 0.0f;
  // A finish time is set only for an item that had started; one cancelled while waiting has no
  // start, so it gets no end either.
  if (item->startedAtMs) {
    item->finishedAtMs = now_ms;
  } else {
    item->finishedAtMs.reset();
  }
  return changed(list);
}

// Applies to failed and cancelled items only, and returns the new attempt number together with the
// snapshot.
Result<std::optional<std::pair<std::uint64_t, FilesSnapshot>>, IoError> retry_file_task(FilesSnapshot& list,
                                                                                        std::string_view id) {
  using Answer = std::optional<std::pair<std::uint64_t, FilesSnapshot>>;
  FileTranscriptionItem* item = find_item(list, id);
  if (!item || (item->status != FileTranscriptionStatus::Error && item->status != FileTranscriptionStatus::Cancelled)) {
    return Answer();
  }
  VOXMERIN_TRY(requeue(*item));
  // A retry starts from nothing, unlike a plain requeue, which keeps the partial text.
  item->text.clear();
  item->subtitleSegments.clear();
  const std::uint64_t attempt = item->attempt;
  auto snapshot = changed(list);
  VOXMERIN_TRY(snapshot);
  // The first dereference opens the result and the second the optional, which is filled whenever
  // changed succeeds.
  return Answer(std::pair{attempt, std::move(**snapshot)});
}

// Editing is limited to completed items, because a running one would have its text overwritten by
// the next report. The subtitle segments are not changed.
MaybeSnapshot edit_completed_file_task_text(FilesSnapshot& list, std::string_view id, std::string text) {
  FileTranscriptionItem* item = find_item(list, id);
  if (!item || item->status != FileTranscriptionStatus::Completed) return std::optional<FilesSnapshot>();
  item->text = std::move(text);
  return changed(list);
}

Result<FilesSnapshot, IoError> clear_file_tasks(FilesSnapshot& list) {
  if (!list.items.empty()) {
    // Raising the revision first means an overflow leaves the items in place. An already empty
    // list keeps its revision.
    VOXMERIN_TRY(bump_revision(list));
    list.items.clear();
  }
  return list;
}

FilesSnapshot desktop_data_store_files_snapshot(const DesktopDataStore& store) { return store.files_snapshot(); }

Result<FilesSnapshot, IoError> desktop_data_store_add_file_items(DesktopDataStore& store,
                                                                 std::vector<FileTranscriptionItem> items) {
  // The items are moved into the callback's work, so they are used up by its first run. The same
  // holds for the text, segments and outcome passed on below.
  return store.change_files([&](FilesSnapshot& list) { return append_file_tasks(list, std::move(items)); });
}

Result<std::optional<FileTranscriptionJob>, IoError> desktop_data_store_start_next_file_item(DesktopDataStore& store) {
  const std::uint64_t now = store.io().now_ms();
  return store.change_files([now](FilesSnapshot& list) { return claim_next_queued_file_task(list, now); });
}

MaybeSnapshot desktop_data_store_update_file_progress(DesktopDataStore& store, std::string_view id,
                                                      std::uint64_t attempt, float progress,
                                                      std::optional<std::string> text,
                                                      std::optional<std::vector<SubtitleSegment>> segments) {
  return store.change_files([&](FilesSnapshot& list) {
    return update_file_task_progress(list, id, attempt,
                                     FileProgressUpdate{std::move(text), std::move(segments), progress});
  });
}

MaybeSnapshot desktop_data_store_finish_file_item(DesktopDataStore& store, std::string_view id, std::uint64_t attempt,
                                                  FileTaskOutcome outcome) {
  const std::uint64_t now = store.io().now_ms();
  return store.change_files(
      [&](FilesSnapshot& list) { return complete_file_task(list, id, attempt, std::move(outcome), now); });
}

MaybeSnapshot desktop_data_store_requeue_file_item(DesktopDataStore& store, std::string_view id,
                                                   std::uint64_t attempt) {
  return store.change_files([&](FilesSnapshot& list) { return requeue_stopped_file_task(list, id, attempt); });
}

// Returns an empty optional when no item was left in processing, so the caller can tell whether
// anything was recovered.
MaybeSnapshot desktop_data_store_recover_interrupted_file_items(DesktopDataStore& store) {
  return store.change_files([](FilesSnapshot& list) { return requeue_processing_file_tasks(list); });
}

MaybeSnapshot desktop_data_store_cancel_file_item(DesktopDataStore& store, std::string_view id) {
  const std::uint64_t now = store.io().now_ms();
  return store.change_files([&](FilesSnapshot& list) { return cancel_file_task(list, id, now); });
}

Result<std::optional<std::pair<std::uint64_t, FilesSnapshot>>, IoError> desktop_data_store_retry_file_item(
    DesktopDataStore& store, std::string_view id) {
  return store.change_files([&](FilesSnapshot& list) { return retry_file_task(list, id); });
}

MaybeSnapshot desktop_data_store_edit_file_text(DesktopDataStore& store, std::string_view id, std::string text) {
  return store.change_files(
      [&](FilesSnapshot& list) { return edit_completed_file_task_text(list, id, std::move(text)); });
}

Result<FilesSnapshot, IoError> desktop_data_store_clear_file_items(DesktopDataStore& store) {
  return store.change_files([](FilesSnapshot& list) { return clear_file_tasks(list); });
}

}  // namespace voxmerin
