#pragma once

// The in-memory list of files queued for transcription, with its revision.
// Never saved; empty at every start. Each change works on a copy of the list
// and replaces it only when it succeeded. An answer of none means no item
// matched in an allowed state; nothing changed then.
//
// The attempt number guards the worker: cancel, retry and requeue raise it,
// and a report that carries an older attempt is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "voxmerin/desktop_data/store.hpp"

namespace voxmerin {

// What the worker gets when it starts an item.
struct FileTranscriptionJob {
  std::string id;
  std::string path;
  std::uint64_t attempt = 0;
  bool operator==(const FileTranscriptionJob&) const = default;
};

struct FileProgressUpdate {
  std::optional<std::string> text;
  std::optional<std::vector<SubtitleSegment>> segments;
  float progress = 0.0f;
};

struct FileTranscriptionOutput {
  std::string text;
  std::vector<SubtitleSegment> segments;
};
// A finished item's result, or the error it failed with.
using FileTaskOutcome = std::variant<FileTranscriptionOutput, AppError>;

// ---- the list operations (on a copy; `now_ms` is Unix milliseconds) ----

Result<FilesSnapshot, IoError> append_file_tasks(FilesSnapshot& list, std::vector<FileTranscriptionItem> items);
Result<std::optional<FileTranscriptionJob>, IoError> claim_next_queued_file_task(FilesSnapshot& list,
                                                                                 std::uint64_t now_ms);
Result<std::optional<FilesSnapshot>, IoError> update_file_task_progress(FilesSnapshot& list, std::string_view id,
                                                                        std::uint64_t attempt,
                                                                        FileProgressUpdate update);
Result<std::optional<FilesSnapshot>, IoError> complete_file_task(FilesSnapshot& list, std::string_view id,
                                                                 std::uint64_t attempt, FileTaskOutcome outcome,
                                                                 std::uint64_t now_ms);
Result<std::optional<FilesSnapshot>, IoError> requeue_stopped_file_task(FilesSnapshot& list, std::string_view id,
                                                                        std::uint64_t attempt);
Result<std::optional<FilesSnapshot>, IoError> requeue_processing_file_tasks(FilesSnapshot& list);
Result<std::optional<FilesSnapshot>, IoError> cancel_file_task(FilesSnapshot& list, std::string_view id,
                                                               std::uint64_t now_ms);
Result<std::optional<std::pair<std::uint64_t, FilesSnapshot>>, IoError> retry_file_task(FilesSnapshot& list,
                                                                                        std::string_view id);
Result<std::optional<FilesSnapshot>, IoError> edit_completed_file_task_text(FilesSnapshot& list, std::string_view id,
                                                                            std::string text);
Result<FilesSnapshot, IoError> clear_file_tasks(FilesSnapshot& list);

// ---- the same on the store's list ----

FilesSnapshot desktop_data_store_files_snapshot(const DesktopDataStore& store);
Result<FilesSnapshot, IoError> desktop_data_store_add_file_items(DesktopDataStore& store,
                                                                 std::vector<FileTranscriptionItem> items);
Result<std::optional<FileTranscriptionJob>, IoError> desktop_data_store_start_next_file_item(DesktopDataStore& store);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_update_file_progress(
    DesktopDataStore& store, std::string_view id, std::uint64_t attempt, float progress,
    std::optional<std::string> text, std::optional<std::vector<SubtitleSegment>> segments);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_finish_file_item(DesktopDataStore& store,
                                                                                  std::string_view id,
                                                                                  std::uint64_t attempt,
                                                                                  FileTaskOutcome outcome);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_requeue_file_item(DesktopDataStore& store,
                                                                                   std::string_view id,
                                                                                   std::uint64_t attempt);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_recover_interrupted_file_items(
    DesktopDataStore& store);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_cancel_file_item(DesktopDataStore& store,
                                                                                  std::string_view id);
Result<std::optional<std::pair<std::uint64_t, FilesSnapshot>>, IoError> desktop_data_store_retry_file_item(
    DesktopDataStore& store, std::string_view id);
Result<std::optional<FilesSnapshot>, IoError> desktop_data_store_edit_file_text(DesktopDataStore& store,
                                                                                std::string_view id, std::string text);
Result<FilesSnapshot, IoError> desktop_data_store_clear_file_items(DesktopDataStore& store);

}  // namespace voxmerin
