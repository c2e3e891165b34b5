#pragma once

// The audio and video section's list of files to transcribe:
// desktop_add_files, desktop_retry_file, desktop_cancel_file,
// desktop_clear_files and desktop_update_file_text answer the whole list
// (FilesSnapshot) or an AppError; desktop_export_file saves one item's
// transcript as plain text or SubRip through the save dialog. The list lives
// in the data store (in memory only); the file transcription worker takes
// the queued items and announces its own changes ("desktop-files-changed").
// A failed command leaves the list as it was, except that added or retried
// items stay queued when the worker could not be woken.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/desktop_commands/desktop_commands.hpp"

namespace voxmerin::desktop_commands {

// ---- items for paths ----

// The extensions accepted (compared after ASCII lower-casing).
inline constexpr std::string_view kSupportedMediaExtensions[] = {
    "wav", "mp3", "m4a", "ogg",  "flac", "aac", "wma", "opus", "amr", "aiff", "aif", "caf", "mp4",
    "mov", "mkv", "avi", "webm", "mpeg", "mpg", "m4v", "3gp",  "wmv", "flv",  "ts",  "mts", "m2ts"};

// The last component of a path ('/' separated; empty and "." components are
// ignored); none for an empty path, a bare root or a path ending in "..".
std::optional<std::string_view> path_last_component(std::string_view path);
// h = h * 31 + byte over the path's bytes, wrapping.
std::uint64_t file_path_hash(std::string_view path);
// "file-<ms>-<sequence>-<hash>".
std::string file_item_id(std::uint64_t now_ms, std::uint64_t sequence, std::string_view path);
// True when the name's extension (after its last dot, not a leading one) is
// one of the supported ones.
bool is_supported_media_name(std::string_view name);
// A new queued item, or none for a path without a supported extension. The
// sequence number is taken (and raised) only for an accepted path.
std::optional<FileTranscriptionItem> file_item_from_path(std::string_view path, std::uint64_t now_ms,
                                                         std::atomic<std::uint64_t>& sequence);

// ---- the list commands (each answers the new list or its AppError) ----

struct FileCommandContext {
  CommandState& state;
  DesktopDataStore& store;
};

Result<FilesSnapshot, AppError> add_files(const FileCommandContext& context, const std::vector<std::string>& paths);
Result<FilesSnapshot, AppError> retry_file(const FileCommandContext& context, std::string_view id);
Result<FilesSnapshot, AppError> cancel_file(const FileCommandContext& context, std::string_view id);
Result<FilesSnapshot, AppError> clear_files(const FileCommandContext& context);
Result<FilesSnapshot, AppError> update_file_text(const FileCommandContext& context, std::string_view id,
                                                 std::string text);

// ---- export ----

// "<stem of name>.<format>"; the stem "voxmerin-result" when the name has none.
std::string transcript_export_file_name(std::string_view name, std::string_view format);
// The document for "txt" (the text as it is) or "srt".
Result<std::string, std::string> build_transcript_export(const FileTranscriptionItem& item, std::string_view format);
// The blocking step: the save dialog, then the write (created or truncated).
// Success also when the dialog was closed; else the write error's text.
Result<void, std::string> save_transcript_export_with_dialog(Dialogs& dialogs, const std::string& file_name,
                                                             std::string_view format, std::string_view document);
// The whole export: null on success and when the dialog was closed.
Result<void, AppError> export_file(Dialogs& dialogs, const FileCommandContext& context, std::string_view id,
                                   std::string_view format);

void register_file_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                            std::shared_ptr<const DataStoreSlot> stores);

}  // namespace voxmerin::desktop_commands
