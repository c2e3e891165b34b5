/*
 * Carries out the file transcription commands: queueing paths, retrying, cancelling, clearing,
 * editing a completed text and exporting it. A handler reads its arguments, with_file_states finds
 * the state and the store, and one function does the work and returns a list snapshot, or nothing
 * for export. The store keeps the items; this code builds them, asks for changes and turns
 * failures into errors for the user. Adding and retrying wake the worker after the store change,
 * while cancelling and clearing hand their store change to the state as a callback.
 */
#include "voxmerin/desktop_commands/file_commands.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "voxmerin/common/unique_fd.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_commands/command_failures.hpp"
#include "voxmerin/desktop_data/files.hpp"
#include "voxmerin/file_transcription/transcript_export.hpp"
#include "voxmerin/shell/dialogs.hpp"

namespace voxmerin::desktop_commands {

namespace {

using core::CommandCall;
using core::CommandReply;

constexpr std::string_view kTryAgain = "Попробуйте ещё раз.";
constexpr std::string_view kOtherFolder = "Выберите другую папку и попробуйте ещё раз.";
constexpr std::string_view kSaveFailed = "Не удалось сохранить файл.";
constexpr std::string_view kExportFailed = "file_export_failed";
constexpr std::string_view kDefaultExportStem = "voxmerin-result";

// Taken and raised for every accepted path of the process's run.
std::atomic<std::uint64_t> g_file_sequence{1};

std::uint64_t wall_clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before the epoch gives 0, since the cast would turn a negative count into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The worker could not take the wake-up (the change is kept).
AppError worker_unavailable(CommandState& state, const core::FileWorkerError& error) {
  return unexpected_command_error(state, "file_worker_wake_failed", error.display(), "file_processing_unavailable",
                                  "Обработка файлов временно недоступна.", "Перезапустите Voxmerin.");
}

// Called once the store already holds the new work. If the wake-up fails, the caller gets an error
// instead of the snapshot although the list has changed.
Result<FilesSnapshot, AppError> woken(const FileCommandContext& context, FilesSnapshot snapshot) {
  if (auto notified = context.state.notify_file_processing_worker(); !notified) {
    return Err(worker_unavailable(context.state, notified.error()));
  }
  return snapshot;
}

// Runs `work` with the managed states the file commands take.
template <class Work>
CommandReply with_file_states(CommandCall& call, const DataStoreSlot& stores, Work work) {
  // The store pointer stays a local here, so the store outlives the references that the context
  // hands to work.
  VOXMERIN_COMMAND_TRY(state, call.state<CommandState>("appState"));
  VOXMERIN_COMMAND_TRY(store, stores.require(call.command));
  return work(FileCommandContext{*state, *store});
}

// The part of a name before its last extension (the name itself without one).
std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".mp3" comes back whole, while
  // "talk.en.mp3" gives "talk.en".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

// ---- items for paths --------------------------------------------------------------------------

std::optional<std::string_view> path_last_component(std::string_view path) {
  // Empty and "." pieces are passed over, so "/a/b/./" gives "b", while "/" or an empty path gives
  // no name. The result is a view into path and is valid only as long as that text.
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  // Only a final ".." is refused, as it names no file; "a/../b" still gives "b".
  if (last == "..") return std::nullopt;
  return last;
}

// A polynomial hash in base 31 that wraps at 64 bits: "ab" gives 97 * 31 + 98 = 3105. Reading the
// bytes as unsigned char gives non-ASCII paths the same hash whether or not plain char is signed.
std::uint64_t file_path_hash(std::string_view path) {
  std::uint64_t h = 0;
  for (unsigned char byte : path) h = h * 31 + byte;
  return h;
}

// Time 1000, sequence 7 and path "ab" give "file-1000-7-3105". The sequence keeps two items apart
// when one path is added twice within a millisecond; the time helps to separate runs, as the
// sequence starts again at 1 with the process.
std::string file_item_id(std::uint64_t now_ms, std::uint64_t sequence, std::string_view path) {
  return "file-" + std::to_string(now_ms) + "-" + std::to_string(sequence) + "-" + std::to_string(file_path_hash(path));
}

bool is_supported_media_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // The last extension counts and is compared in lower case, so "talk.MP3" is looked up as "mp3".
  // Entries of the table have to be in lower case and without the dot to match.
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  return std::find(std::begin(kSupportedMediaExtensions), std::end(kSupportedMediaExtensions), extension) !=
         std::end(kSupportedMediaExtensions);
}

std::optional<FileTranscriptionItem> file_item_from_path(std::string_view path, std::uint64_t now_ms,
                                                         std::atomic<std::uint64_t>& sequence) {
  auto name = path_last_component(path);
  // The check comes before fetch_add, so a refused path uses up no sequence number. Only the name
  // is judged here; the file is not opened or tested for existence.
  if (!name || !is_supported_media_name(*name)) return std::nullopt;
  FileTranscriptionItem item;
  item.id = file_item_id(now_ms, sequence.fetch_add(1), path);
  item.path = std::string(path);
  item.name = std::string(*name);
  item.status = FileTranscriptionStatus::Queued;
  item.attempt = 1;
  return item;
}

// ---- the list commands ----------------------------------------------------------------------

Result<FilesSnapshot, AppError> add_files(const FileCommandContext& context, const std::vector<std::string>& paths) {
  CommandState& state = context.state;
  std::vector<FileTranscriptionItem> items;
  for (const std::string& path : paths) {
    // Unsupported paths are dropped silently as long as one path is accepted; the error below is
    // for a selection with none left, an empty list included. A path given twice yields two items
    // with their own ids.
    if (auto item = file_item_from_path(path, wall_clock_ms(), g_file_sequence)) items.push_back(std::move(*item));
  }
  if (items.empty()) {
    return Err(expected_command_error(
        state, "file_selection_invalid", "select at least one supported audio or video file", "file_selection_empty",
        "Не выбраны поддерживаемые аудио- или видеофайлы.", "Выберите хотя бы один поддерживаемый файл."));
  }
  auto added = desktop_data_store_add_file_items(context.store, std::move(items));
  if (!added) {
    return Err(unexpected_command_error(state, "file_queue_save_failed", added.error().display(), "file_queue_failed",
                                        "Не удалось добавить файлы в очередь.", kTryAgain));
  }
  return woken(context, std::move(*added));
}

Result<FilesSnapshot, AppError> retry_file(const FileCommandContext& context, std::string_view id) {
  CommandState& state = context.state;
  // The result has two layers: an error means the store operation failed, and an empty optional
  // means the item cannot be retried now, which is reported as expected and without recovery
  // advice.
  auto retried = desktop_data_store_retry_file_item(context.store, id);
  if (!retried) {
    return Err(unexpected_command_error(state, "file_retry_save_failed", retried.error().display(), "file_retry_failed",
                                        "Не удалось повторить обработку файла.", kTryAgain));
  }
  if (!*retried) {
    return Err(expected_command_error(state, "file_retry_unavailable",
                                      "file task cannot be retried in its current state", "file_retry_unavailable",
                                      "Этот файл сейчас нельзя обработать повторно.", std::nullopt));
  }
  return woken(context, std::move((*retried)->second));
}

Result<FilesSnapshot, AppError> cancel_file(const FileCommandContext& context, std::string_view id) {
  CommandState& state = context.state;
  DesktopDataStore& store = context.store;
  // The store change goes in as a callback, so the state decides when it runs with regard to the
  // worker. The result has the same two layers as in retry_file.
  auto cancelled =
      state.cancel_file_task_through_worker(id, [&] { return desktop_data_store_cancel_file_item(store, id); });
  if (!cancelled) {
    return Err(unexpected_command_error(state, "file_cancel_save_failed", cancelled.error().display(),
                                        "file_cancel_failed", "Не удалось отменить обработку файла.", kTryAgain));
  }
  if (!*cancelled) {
    return Err(expected_command_error(state, "file_cancel_unavailable",
                                      "file task cannot be cancelled in its current state", "file_cancel_unavailable",
                                      "Обработку этого файла уже нельзя отменить.", std::nullopt));
  }
  return std::move(**cancelled);
}

Result<FilesSnapshot, AppError> clear_files(const FileCommandContext& context) {
  CommandState& state = context.state;
  DesktopDataStore& store = context.store;
  // Clearing has no refused case: there is no optional between the error and the snapshot.
  auto cleared = state.clear_file_tasks_through_worker([&] { return desktop_data_store_clear_file_items(store); });
  if (!cleared) {
    return Err(unexpected_command_error(state, "file_queue_clear_failed", cleared.error().display(),
                                        "file_queue_clear_failed", "Не удалось очистить список файлов.", kTryAgain));
  }
  return std::move(*cleared);
}

Result<FilesSnapshot, AppError> update_file_text(const FileCommandContext& context, std::string_view id,
                                                 std::string text) {
  CommandState& state = context.state;
  auto edited = desktop_data_store_edit_file_text(context.store, id, std::move(text));
  if (!edited) {
    const IoError& error = edited.error();
    return Err(unexpected_command_error_from_error(state, "file_text_save_failed", AnyError(error), error.display(),
                                                   "file_text_save_failed", "Не удалось сохранить изменения текста.",
                                                   kTryAgain));
  }
  if (!*edited) {
    return Err(expected_command_error(state, "file_text_edit_unavailable", "only completed file text can be edited",
                                      "file_text_edit_unavailable", "Текст этого файла сейчас нельзя изменить.",
                                      std::nullopt));
  }
  return std::move(**edited);
}

// ---- export -----------------------------------------------------------------------------------

std::string transcript_export_file_name(std::string_view name, std::string_view format) {
  std::string_view stem = file_stem(name);
  // The stem becomes the suggested file name, so an empty or badly encoded one is replaced:
  // "talk.mp3" as srt gives "talk.srt", a name with a broken stem "voxmerin-result.srt".
  if (stem.empty() || !is_valid_utf8(stem)) stem = kDefaultExportStem;
  return std::string(stem) + "." + std::string(format);
}

Result<std::string, std::string> build_transcript_export(const FileTranscriptionItem& item, std::string_view format) {
  // Formats other than "txt" go to the subtitle writer, so the caller must have checked the name
  // first. A format added to TranscriptExportFormat needs its own branch here unless that writer
  // suits it.
  if (format == "txt") return item.text;
  return file_transcription::write_transcript_export(item.text, item.subtitleSegments);
}

Result<void, std::string> save_transcript_export_with_dialog(Dialogs& dialogs, const std::string& file_name,
                                                             std::string_view format, std::string_view document) {
  FileDialogRequest request;
  // Upper case is for the filter's label alone; the pattern keeps the format as given, so "srt" is
  // labelled "SRT" and matches "*.srt".
  std::string upper(format);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  request.filters.push_back({upper, {"*." + std::string(format)}});
  request.default_path = file_name;
  request.parent = "main";
  auto chosen = dialogs.save(request);
  // A dismissed dialog counts as success: no file is written and no error is returned.
  if (!chosen) return Ok{};
  // Creates the file or empties an existing one. The umask narrows 0666, and O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  UniqueFd file(::open(chosen->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return Err(IoError::from_errno(errno).display());
  return write_all(file.get(), document);
}

Result<void, AppError> export_file(Dialogs& dialogs, const FileCommandContext& context, std::string_view id,
                                   std::string_view format) {
  CommandState& state = context.state;
  // The item found below points into this local snapshot, so the snapshot must stay in scope until
  // the last use of that item.
  const FilesSnapshot snapshot = desktop_data_store_files_snapshot(context.store);
  auto item = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                           [&](const FileTranscriptionItem& i) { return i.id == id; });
  if (item == snapshot.items.end()) {
    return Err(expected_command_error(state, "file_export_task_missing", "file task not found",
                                      "file_export_unavailable", "Файл для экспорта больше недоступен.", std::nullopt));
  }
  // Checked before the document is built, as build_transcript_export would treat an unknown name
  // as a subtitle format.
  if (!json::enum_from_name<TranscriptExportFormat>(format)) {
    return Err(expected_command_error(state, "file_export_format_unsupported", "unsupported export format",
                                      "file_export_format_unsupported", "Этот формат экспорта не поддерживается.",
                                      std::nullopt));
  }
  auto document = build_transcript_export(*item, format);
  if (!document) {
    return Err(unexpected_command_error(state, "file_srt_build_failed", document.error(), kExportFailed,
                                        "Не удалось подготовить файл к экспорту.", kTryAgain));
  }
  const std::string file_name = transcript_export_file_name(item->name, format);
  // Waiting for the dialog and writing the file both happen inside the blocking step. The result
  // is nested: the outer error means the step itself failed, the inner one that the file could not
  // be opened or written.
  auto saved =
      run_blocking_step([&] { return save_transcript_export_with_dialog(dialogs, file_name, format, *document); });
  if (!saved) {
    return Err(unexpected_command_error(state, "file_export_task_failed", saved.error(), kExportFailed, kSaveFailed,
                                        kOtherFolder));
  }
  if (!*saved) {
    return Err(expected_command_error(state, "file_export_write_failed", saved->error(), kExportFailed, kSaveFailed,
                                      kOtherFolder));
  }
  return Ok{};
}

void register_file_commands(core::CommandDispatcher& dispatcher, std::shared_ptr<CommandHost> host,
                            std::shared_ptr<const DataStoreSlot> stores) {
  dispatcher.set_handler("desktop_add_files", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(paths, call.args.required<std::vector<std::string>>("paths"));
    return with_file_states(call, *stores,
                            [&](const FileCommandContext& c) { return reply_with(add_files(c, paths)); });
  });
  dispatcher.set_handler("desktop_retry_file", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    return with_file_states(call, *stores, [&](const FileCommandContext& c) { return reply_with(retry_file(c, id)); });
  });
  dispatcher.set_handler("desktop_cancel_file", [stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    return with_file_states(call, *stores, [&](const FileCommandContext& c) { return reply_with(cancel_file(c, id)); });
  });
  dispatcher.set_handler("desktop_clear_files", [stores](CommandCall& call) {
    return with_file_states(call, *stores, [](const FileCommandContext& c) { return reply_with(clear_files(c)); });
  });
  dispatcher.set_handler("desktop_update_file_text", [stores](CommandCall& call) {
    // Here the arguments are read inside the callback, so a missing state or store is reported
    // before a missing id or text; the other handlers read their arguments first.
    return with_file_states(call, *stores, [&](const FileCommandContext& c) {
      VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
      VOXMERIN_COMMAND_TRY(text, call.args.required<std::string>("text"));
      return reply_with(update_file_text(c, id, std::move(text)));
    });
  });
  dispatcher.set_handler("desktop_export_file", [host, stores](CommandCall& call) {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    VOXMERIN_COMMAND_TRY(format, call.args.required<std::string>("format"));
    return with_file_states(call, *stores, [&](const FileCommandContext& c) {
      // Export does not change the list, so the reply is null and not a snapshot.
      auto exported = export_file(host->dialogs(), c, id, format);
      return exported ? CommandReply::null() : CommandReply::error(exported.error());
    });
  });
}

}  // namespace voxmerin::desktop_commands
