#pragma once

// One file transcription: the claimed list item's file is decoded by the
// `ffmpeg` program into a private temporary folder (raw f32, mono, 16 kHz),
// its speech ranges are detected, the planned chunks are transcribed one by
// one at background priority, progress and partial text go to the list, and
// the transcript or the failure is stored.
//
//   FileJobContext context{store, runner, core, deadlines, {}, {}};
//   FileJobResult r = transcribe_file_task(context, claim, cancel);
//
// Cancellation is cooperative: set `cancel` (a cancel, a clear, a stop or the
// exit), or raise the item's attempt; the job then stops ffmpeg, removes its
// folder and stores nothing. The decoded audio lives only in the temporary
// file; at most one chunk is held in memory.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/desktop_data/files.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/model_runner/model_runner_worker.hpp"

namespace voxmerin::file_transcription {

// The exit's deadlines once the worker is being shut down; empty before.
class SharedShutdownDeadlines {
 public:
  std::optional<core::ShutdownBudget> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Keeps an earlier (or equal) deadline already stored.
  void offer(const core::ShutdownBudget& budget) {
    std::lock_guard lock(mutex_);
    if (!value_ || budget.hard_deadline < value_->hard_deadline) value_ = budget;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::ShutdownBudget> value_;
};

// ---- the temporary folder ----

struct FileTranscriptionTempDir {
  std::filesystem::path folder;
  std::filesystem::path pcm_path;  // <folder>/audio.pcm, created empty (mode 0600)
};
// A fresh folder "voxmerin-transcription-<pid>-<n>" (mode 0700) in the
// per-user temporary folder, with its empty audio.pcm. Error: "Не удалось создать временную папку: "
// and the system's text.
Result<FileTranscriptionTempDir, std::string> create_file_transcription_temp_dir();
// The same under `base` (tests).
Result<FileTranscriptionTempDir, std::string> create_file_transcription_temp_dir_in(const std::filesystem::path& base);

// ---- ffmpeg ----

// The programs tried in order: $VOXMERIN_FFMPEG_PATH when set, `ffmpeg`
// beside the running program, then the bare name `ffmpeg` (PATH).
std::vector<std::string> ffmpeg_candidates();
// The arguments after the program name; the source path is one argument.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& source, const std::filesystem::path& pcm);
inline constexpr std::size_t kFfmpegStderrKeptBytes = 65'536;

// ---- the job ----

// What a file job needs from the program. All references outlive the job.
struct FileJobContext {
  DesktopDataStore& store;
  model_runner::ModelRunnerWorker& runner;
  core::CoreServices& core;
  std::shared_ptr<SharedShutdownDeadlines> shutdown_deadlines = std::make_shared<SharedShutdownDeadlines>();
  // Empty: ffmpeg_candidates().
  std::vector<std::string> ffmpeg_programs;
  // Empty: the per-user temporary folder.
  std::filesystem::path temp_base;
};

enum class FileJobResult { completed, failed, not_counted };

// Why a job failed: the list stores it as the item's AppError.
struct FileTaskFailure {
  std::string detail;  // technical text, for the log
  std::optional<Diagnostic> diagnostic;
  std::string stage;  // log event
  std::string code;
  std::string message;
  std::string hint;
  bool reportable = false;  // unexpected: also sent as a failure report
};

// Runs one claimed item to its end (on the file worker's thread).
FileJobResult transcribe_file_task(const FileJobContext& context, const FileTranscriptionJob& claim,
                                   const CancelToken& cancel);

// Trims `line`; appends it after a "\n" (when `text` is not empty) unless
// nothing is left. True when it appended.
bool append_transcript_line(std::string& text, std::string_view line);

// The AppError stored for a failure: logged (expected) or reported
// (unexpected), its recovery the hint, its diagnostic attached.
AppError record_file_task_failure(const FileTaskFailure& failure, core::CoreServices& core);

// "desktop-files-changed" with the list's snapshot; a failed emit is reported
// as "desktop_files_changed_emit_failed".
void emit_desktop_files_changed(DesktopDataStore& store, core::CoreServices& core);

}  // namespace voxmerin::file_transcription
