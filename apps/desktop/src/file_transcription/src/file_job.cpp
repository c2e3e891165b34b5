/*
 * Takes one claimed media file through ffmpeg, speech detection and recognition chunk by chunk,
 * then stores the transcript or the failure. transcribe_file_task calls run_steps, which checks
 * the source, creates and removes the temporary folder and leaves the work in between to
 * decode_and_transcribe; the result travels back as a variant of output or failure. FfmpegProcess
 * ties the child to the thread that drains its standard error, and its life ends before the folder
 * is removed. Between steps the list item is looked up again, so a cancel or a newer attempt ends
 * the job early.
 */
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/file_transcription/file_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "voxmerin/common/child_process.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/user_temp.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/json/codec.hpp"
#include "voxmerin/model_runner/file_segmentation.hpp"
#include "voxmerin/model_runner/pcm.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::file_transcription {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ShutdownBudget;
using core::ShutdownIssueLog;

namespace {

constexpr std::string_view kSharedMessage = "Не удалось обработать файл.";
constexpr std::string_view kSharedHint = "Повторите обработку файла.";
// Stands in for an error text where a function can return only a string, and marks a stop that is
// not a fault.
constexpr std::string_view kCancelled = "cancelled";

// The user reads the same message and hint whatever went wrong; stage and detail tell the cases
// apart in the log. The failure is reportable and has no diagnostic of its own, so one is
// classified from the detail later.
FileTaskFailure processing_failure(std::string stage, std::string detail) {
  return {
      std::move(detail),        std::nullopt, std::move(stage), "file_processing_failed", std::string(kSharedMessage),
      std::string(kSharedHint), true};
}
// If the cancel token is set, transcribe_file_task drops this failure without storing it.
// Otherwise the final store decides by the claim's attempt.
FileTaskFailure cancellation() {
  return {std::string(kCancelled),
          std::nullopt,
          "file_processing_cancelled",
          "file_processing_cancelled",
          "Обработка файла отменена.",
          "Запустите обработку заново, если она всё ещё нужна.",
          false};
}
// Not reportable, since the cause lies with the chosen file and not with the program. The same
// goes for audio_unreadable.
FileTaskFailure unavailable(std::string detail, std::optional<Diagnostic> diagnostic) {
  return {std::move(detail),
          std::move(diagnostic),
          "file_unavailable",
          "file_unavailable",
          "Файл больше недоступен.",
          "Выберите файл заново.",
          false};
}
// Used both when ffmpeg exits with an error and when the samples in its output cannot be counted.
FileTaskFailure audio_unreadable(std::string detail, std::optional<Diagnostic> diagnostic) {
  return {std::move(detail),
          std::move(diagnostic),
          "file_audio_unreadable",
          "file_audio_unreadable",
          "Не удалось прочитать аудио в файле.",
          "Выберите другой аудио- или видеофайл.",
          false};
}

// Numbers the temporary folders of this process. It is atomic so that jobs running at once never
// draw the same number.
std::atomic<std::uint64_t> g_temp_counter{1};

// ---- ffmpeg and its standard-error reader ----

// The reader's kept bytes, shared with its thread (which may outlive a join
// that gave up).
struct StderrTail {
  // Guards bytes, which the reader fills once, at its end, and stop() moves out.
  std::mutex mutex;
  std::string bytes;
};

// Reads to the end of the stream even after the limit is reached, and throws the surplus away. If
// it stopped early, a full pipe would block ffmpeg in a write and it would not exit. The bytes
// stay local until the end, so the lock is held only for one move.
void read_ffmpeg_stderr(UniqueFd pipe, const std::shared_ptr<StderrTail>& tail) {
  std::string kept;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keeps the beginning of the output. With 65'000 bytes kept and 4096 read, 536 more are taken
    // and room is 0 from then on. kept never exceeds the limit, so the subtraction cannot wrap.
    std::size_t room = kFfmpegStderrKeptBytes - kept.size();
    kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  std::lock_guard lock(tail->mutex);
  tail->bytes = std::move(kept);
}

// Owns the child and its reader, so that a return from any step of the job leaves neither running
// unattended. It cannot be copied, because two owners would both try to stop the same process.
class FfmpegProcess {
 public:
  FfmpegProcess(ChildProcess child, std::shared_ptr<SharedShutdownDeadlines> deadlines, core::CoreServices& core)
      : child_(std::move(child)), deadlines_(std::move(deadlines)), core_(core) {}
  FfmpegProcess(const FfmpegProcess&) = delete;
  FfmpegProcess& operator=(const FfmpegProcess&) = delete;
  // Covers the returns that did not call stop(), such as a failed wait. There is nothing left to
  // do once the child is reaped and the reader is gone. Otherwise the exit's deadlines apply if
  // recorded, or a short limit of 250 ms.
  ~FfmpegProcess() {
    if (child_.reaped() && !reader_) return;
    auto recorded = deadlines_->get();
    auto now = std::chrono::steady_clock::now();
    stop(recorded ? *recorded : ShutdownBudget{now, now, now + 250ms});
  }

  ChildProcess& child() { return child_; }
  // Moves the pipe out of the child object, so the reader thread becomes its owner and closes it
  // when done.
  Result<void, std::string> start_reader() {
    UniqueFd pipe = std::move(child_.stderr_pipe());
    if (!pipe.valid()) return Err(std::string("Не удалось открыть поток ошибок FFmpeg"));
    // The lambda holds the descriptor and the tail through shared pointers and does not capture
    // this object, so a reader that was let go can run on after the object is gone.
    auto spawned = NamedThread::spawn(
        "voxmerin-ffmpeg-stderr",
        [fd = std::make_shared<UniqueFd>(std::move(pipe)), tail = tail_] { read_ffmpeg_stderr(std::move(*fd), tail); });
    if (!spawned) return Err(spawned.error());
    reader_.emplace(std::move(*spawned));
    return Ok();
  }

  // The deadlines for a stop by the job itself: the exit's, or 2 s from now.
  ShutdownBudget stop_deadline() const {
    auto recorded = deadlines_->get();
    if (recorded) return *recorded;
    auto now = std::chrono::steady_clock::now();
    return {now, now, now + 2s};
  }

  // Kills a child still running, joins the reader by the deadline, logs what
  // did not stop cleanly; the kept standard-error bytes (empty when the
  // reader was let go).
  std::string stop(const ShutdownBudget& budget) {
    ShutdownIssueLog issues(budget);
    // The child has to end first: the reader sees the end of the stream only when the writing side
    // of the pipe is closed.
    if (!child_.reaped()) {
      core::ChildStopFlags flags;
      (void)core::wait_or_kill_child_process(child_, flags, "ffmpeg", budget, false, issues);
    }
    child_.close_pipes();
    std::string bytes;
    if (reader_) {
      bool finished_in_time = true;
      // Waits here and not just in the join, because stop() must know whether the reader really
      // finished. The tail is filled only as the thread's last step, so before that there is
      // nothing to take.
      while (!reader_->is_finished()) {
        if (std::chrono::steady_clock::now() >= budget.hard_deadline) {
          finished_in_time = false;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      core::join_thread_with_deadline(reader_, "ffmpeg_stderr", budget, issues);
      // With the reader gone, a second stop() returns an empty string, and the destructor has no
      // work left if the child was reaped.
      reader_.reset();
      if (finished_in_time) {
        std::lock_guard lock(tail_->mutex);
        bytes = std::move(tail_->bytes);
      }
    }
    if (issues.size() > 0) core::log_shutdown_component_issues(issues.issues(), core_);
    return bytes;
  }

 private:
  ChildProcess child_;
  std::optional<NamedThread> reader_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::shared_ptr<SharedShutdownDeadlines> deadlines_;
  core::CoreServices& core_;
};

// Only the text of a spawn error is at hand, so the test relies on it ending with the system's
// message for ENOENT.
bool spawn_failed_not_found(const std::string& error) {
  std::string_view text = error;
  return text.ends_with(std::strerror(ENOENT));
}

// Only a program that is not found leads on to the next candidate. Any other failure ends the
// search at once, so its cause is not hidden behind a later "not found".
Result<ChildProcess, std::string> start_ffmpeg(const std::vector<std::string>& programs, const fs::path& source,
                                               const fs::path& pcm) {
  std::string last_not_found;
  for (const std::string& program : programs) {
    SpawnOptions options;
    options.program = program;
    options.args = ffmpeg_arguments(source, pcm);
    // The samples go to the file named in the arguments, so standard error is the one stream that
    // needs a pipe.
    options.stdin_mode = StdioMode::null;
    options.stdout_mode = StdioMode::null;
    options.stderr_mode = StdioMode::pipe;
    auto child = ChildProcess::spawn(options);
    if (child) return child;
    if (!spawn_failed_not_found(child.error())) return Err("Не удалось запустить FFmpeg: " + child.error());
    last_not_found = child.error();
  }
  return Err("FFmpeg не найден: " + last_not_found);
}

// ---- the list ----

Result<void, std::string> ensure_file_task_current(DesktopDataStore& store, const FileTranscriptionJob& claim,
                                                   const CancelToken& cancel) {
  // The token is checked first, then a fresh snapshot of the list. The job may go on only if the
  // item is still there, still processing and at the claimed attempt. An item that was removed,
  // put back in the queue or claimed anew gives the same "cancelled" text.
  if (cancel.is_requested()) return Err(std::string(kCancelled));
  for (const auto& item : desktop_data_store_files_snapshot(store).items) {
    if (item.id != claim.id) continue;
    if (item.attempt == claim.attempt && item.status == FileTranscriptionStatus::Processing) return Ok();
    break;
  }
  return Err(std::string(kCancelled));
}

Result<void, std::string> report_file_task_progress(
    const FileJobContext& context, const FileTranscriptionJob& claim, float progress,
    std::optional<std::string> text = std::nullopt,
    std::optional<std::vector<SubtitleSegment>> segments = std::nullopt) {
  // There are two ways to fail: the store reports an error, or it answers false because it did not
  // take the update for this attempt. The interface is told only after an update was stored.
  auto updated = desktop_data_store_update_file_progress(context.store, claim.id, claim.attempt, progress,
                                                         std::move(text), std::move(segments));
  if (!updated) return Err(updated.error().message);
  if (!*updated) return Err(std::string(kCancelled));
  emit_desktop_files_changed(context.store, context.core);
  return Ok();
}

// The failure's own diagnostic, or one classified from its detail.
Diagnostic file_failure_diagnostic(const FileTaskFailure& failure) {
  if (failure.diagnostic) return *failure.diagnostic;
  return diagnostic_from_message(failure.stage, failure.detail);
}

// ---- the steps after the temporary folder exists ----

using Outcome = std::variant<FileTranscriptionOutput, FileTaskFailure>;

// Works in a fixed order: decode, count the samples, detect speech, plan the chunks, transcribe
// them. Progress reads 25 after decoding, 35 after planning and up to 90 during recognition. The
// folder is left for the caller to remove, which happens after the local FfmpegProcess is
// destroyed, so ffmpeg is dealt with before its output file goes.
Outcome decode_and_transcribe(const FileJobContext& context, const FileTranscriptionJob& claim,
                              const CancelToken& cancel, const FileTranscriptionTempDir& temp) {
  auto programs = context.ffmpeg_programs.empty() ? ffmpeg_candidates() : context.ffmpeg_programs;
  auto started = start_ffmpeg(programs, claim.path, temp.pcm_path);
  if (!started) return processing_failure("file_ffmpeg_start_failed", started.error());
  FfmpegProcess ffmpeg(std::move(*started), context.shutdown_deadlines, context.core);
  // Without a reader the pipe could fill up and hold ffmpeg, so the child is stopped and the start
  // counts as failed.
  if (auto reader = ffmpeg.start_reader(); !reader) {
    (void)ffmpeg.stop(ffmpeg.stop_deadline());
    return processing_failure("file_ffmpeg_start_failed", reader.error());
  }

  // Decoding: polled every 50 ms, so a cancel stops ffmpeg within one poll.
  ExitStatus status;
  for (;;) {
    // Comes before the exit check, so a cancel noticed in the same round as ffmpeg's end still
    // gives a cancellation.
    if (!ensure_file_task_current(context.store, claim, cancel)) {
      (void)ffmpeg.stop(ffmpeg.stop_deadline());
      return cancellation();
    }
    // There are three answers: an error, an empty value while ffmpeg runs, or its exit status.
    auto exited = ffmpeg.child().try_wait();
    if (!exited) {
      // No stop() is needed on this path, because the destructor of ffmpeg runs on return and ends
      // the child and the reader.
      return FileTaskFailure{exited.error(),
                             diagnostic_from_message("file_ffmpeg_wait_failed", exited.error()),
                             "file_ffmpeg_wait_failed",
                             "file_processing_failed",
                             std::string(kSharedMessage),
                             std::string(kSharedHint),
                             true};
    }
    if (*exited) {
      status = **exited;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // ffmpeg has already exited, so this mainly joins the reader and fetches its text. It is needed
  // after a success too, since the thread must be joined either way.
  std::string stderr_bytes = ffmpeg.stop(ffmpeg.stop_deadline());
  if (!status.success()) {
    // The text may have been cut in the middle of a character at the byte limit, so it is made
    // valid UTF-8 before it is trimmed and stored. An empty text gets a general sentence instead.
    std::string text(trim_unicode_white_space(repair_utf8(stderr_bytes)));
    std::string detail = text.empty() ? std::string("FFmpeg не смог прочитать аудиодорожку файла")
                                      : "FFmpeg не смог прочитать файл: " + text;
    CauseList causes;
    causes.push_back(Cause::process_exit(status.code));
    return audio_unreadable(std::move(detail), new_diagnostic("file_ffmpeg_decode", std::move(causes)));
  }

  // The sample count is the upper bound for the ranges below. At 16 kHz one minute of audio is
  // 960'000 samples, or 3'840'000 bytes of f32.
  auto total = model_runner::pcm_sample_count(temp.pcm_path);
  if (!total) return audio_unreadable(total.error(), std::nullopt);
  if (auto r = report_file_task_progress(context, claim, 25.0f); !r) {
    return processing_failure("file_progress_persist_failed", r.error());
  }

  if (!ensure_file_task_current(context.store, claim, cancel)) return cancellation();
  auto ranges = model_runner::model_runner_detect_speech(context.runner, temp.pcm_path, *total, cancel,
                                                         model_runner::kBackgroundPriority);
  if (!ranges) return processing_failure("file_vad_failed", ranges.error());
  if (!ensure_file_task_current(context.store, claim, cancel)) return cancellation();

  std::vector<SampleRange> speech;
  for (SampleRange range : *ranges) {
    // Ranges are cut to the length of the file and dropped if nothing remains. With 1000 samples,
    // 900 to 1100 becomes 900 to 1000, while 1000 to 1200 becomes empty and is left out.
    range.end_sample = std::min(range.end_sample, *total);
    if (range.start_sample < range.end_sample) speech.push_back(range);
  }
  auto planned = model_runner::plan_speech_ranges(speech, *total);
  auto chunks = model_runner::plan_recognition_chunks(planned, *total);
  if (auto r = report_file_task_progress(context, claim, 35.0f); !r) {
    return processing_failure("file_progress_persist_failed", r.error());
  }

  FileTranscriptionOutput transcript;
  // The divisor is at least 1. With no chunks at all the loop is skipped, and an empty transcript
  // is returned as a success.
  const float m = static_cast<float>(std::max<std::size_t>(1, std::min<std::size_t>(chunks.size(), 4'294'967'295u)));
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& chunk = chunks[k];
    if (!ensure_file_task_current(context.store, claim, cancel)) return cancellation();
    auto samples = model_runner::read_pcm_range(temp.pcm_path, chunk.start_sample, chunk.end_sample);
    if (!samples) return processing_failure("file_pcm_read_failed", samples.error());
    auto text = model_runner::model_runner_transcribe(context.runner, std::move(*samples), cancel,
                                                      model_runner::kBackgroundPriority);
    if (!text) return processing_failure("file_model_failed", text.error());
    // Recognition can take long, so the item is checked again before the text is used. Otherwise
    // an outdated attempt could add to the list.
    if (!ensure_file_task_current(context.store, claim, cancel)) return cancellation();
    // A chunk without text adds neither a line nor a segment. This keeps one segment for each
    // appended text, and the subtitle export gives lines their own times only when the two counts
    // match.
    if (append_transcript_line(transcript.text, *text)) {
      transcript.segments.push_back({chunk.start_sample, chunk.end_sample});
    }
    // Four chunks give 48.75, 62.5, 76.25 and 90. The upper limit keeps rounding from going past
    // 90, and the rest is left for the final store.
    float progress = std::min(35.0f + 55.0f * static_cast<float>(k + 1) / m, 90.0f);
    // The whole text so far is sent each time, not just the new line, so each update stands on its
    // own.
    if (auto r = report_file_task_progress(context, claim, progress, transcript.text, transcript.segments); !r) {
      return processing_failure("file_progress_persist_failed", r.error());
    }
  }
  return transcript;
}

Outcome run_steps(const FileJobContext& context, const FileTranscriptionJob& claim, const CancelToken& cancel) {
  // Nothing has been created yet, so a job cancelled while it waited ends here with nothing to
  // clean up.
  if (!ensure_file_task_current(context.store, claim, cancel)) return cancellation();

  struct stat info {};
  // stat follows links, so a link to a regular file is accepted, while a folder, a pipe or a
  // device is turned away below. Checking before ffmpeg starts lets a missing file get its own
  // message and not one about unreadable audio.
  if (::stat(claim.path.c_str(), &info) != 0) {
    IoError error = IoError::from_errno(errno);
    return unavailable(error.display(), diagnostic_from_error("file_source_metadata", AnyError(error)));
  }
  if (!S_ISREG(info.st_mode)) return unavailable("selected file no longer exists", std::nullopt);

  auto temp = context.temp_base.empty() ? create_file_transcription_temp_dir()
                                        : create_file_transcription_temp_dir_in(context.temp_base);
  if (!temp) return processing_failure("file_temp_pcm_failed", temp.error());
  Outcome outcome = decode_and_transcribe(context, claim, cancel, *temp);
  std::error_code ignored;
  // The folder goes whatever the outcome was. An error in removing it is ignored, so it cannot
  // turn a finished transcript into a failure.
  fs::remove_all(temp->folder, ignored);
  return outcome;
}

}  // namespace

// mkdir itself decides whether a name is free, so there is no gap between a check and the
// creation. If process 4242 finds "voxmerin-transcription-4242-1" taken, perhaps left by an
// earlier process with the same id, it goes on to "-2". Only the last folder is created, so base
// must exist.
Result<FileTranscriptionTempDir, std::string> create_file_transcription_temp_dir_in(const fs::path& base) {
  for (;;) {
    std::uint64_t n = g_temp_counter.fetch_add(1);
    fs::path folder = base / ("voxmerin-transcription-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Err("Не удалось создать временную папку: " + std::string(std::strerror(errno)));
    }
    // The decoded speech is the user's: FFmpeg overwrites this empty file
    // ("-y") and keeps its mode, whatever its own umask.
    const fs::path pcm = folder / "audio.pcm";
    // O_EXCL insists on a new file, and the mode gives access to the owner alone. The descriptor
    // is closed when the function returns, before ffmpeg opens the path for itself.
    UniqueFd file(::open(pcm.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
      // Saved first, because removing the folder can change errno before the message is built.
      const int error = errno;
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return Err("Не удалось создать временную папку: " + std::string(std::strerror(error)));
    }
    return FileTranscriptionTempDir{folder, pcm};
  }
}

Result<FileTranscriptionTempDir, std::string> create_file_transcription_temp_dir() {
  auto base = user_temp_folder();
  if (!base) return Err("Не удалось создать временную папку: " + base.error());
  return create_file_transcription_temp_dir_in(*base);
}

// Nothing is checked for existence here; start_ffmpeg finds out by trying. The entry beside the
// program is left out if its own path cannot be read. The bare name is always added, so the list
// is never empty.
std::vector<std::string> ffmpeg_candidates() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("VOXMERIN_FFMPEG_PATH")) out.emplace_back(env);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) out.push_back((self.parent_path() / "ffmpeg").string());
  out.emplace_back("ffmpeg");
  return out;
}

std::vector<std::string> ffmpeg_arguments(const fs::path& source, const fs::path& pcm) {
  // The source is also given as "file:" so that a name beginning with "-"
  // or holding a protocol prefix ("http:", "concat:") is read as a local file.
  std::string input = source.string();
  // An absolute path is passed as it is, while "-x.mp3" becomes "file:-x.mp3".
  if (!input.starts_with("/")) input = "file:" + input;
  // The output format must match what the PCM functions read: little-endian f32, one channel, 16
  // kHz. "0:a:0" picks the first audio stream, and ffmpeg fails if there is none. "-y" is required
  // because the output file already exists and "-nostdin" leaves no one to confirm the overwrite.
  return {"-nostdin", "-v",        "error", "-i", input, "-map",  "0:a:0", "-f",        "f32le",
          "-acodec",  "pcm_f32le", "-ac",   "1",  "-ar", "16000", "-y",    pcm.string()};
}

// With "a" in text, " b " gives "a\nb", and a line of spaces changes nothing. The return value
// tells decode_and_transcribe whether a segment belongs to the line.
bool append_transcript_line(std::string& text, std::string_view line) {
  std::string_view trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return false;
  if (!text.empty()) text += '\n';
  text += trimmed;
  return true;
}

AppError record_file_task_failure(const FileTaskFailure& failure, core::CoreServices& core) {
  AppError error;
  // A reportable failure goes through report_failure, and what that returns becomes part of the
  // stored error. An expected one only leaves a log line.
  if (failure.reportable) {
    error = unexpected_app_error(failure.code, failure.message, core.report_failure(failure.stage, failure.detail));
  } else {
    core.log(AppLogLevel::error, failure.stage, failure.detail);
    error = expected_app_error(failure.code, failure.message);
  }
  error.recovery = failure.hint;
  return app_error_with_diagnostic(std::move(error), file_failure_diagnostic(failure));
}

// Sends the whole list and not a change, so a lost event is made good by the next one. Callers get
// no error back, since the store has already been updated by then.
void emit_desktop_files_changed(DesktopDataStore& store, core::CoreServices& core) {
  auto payload = json::to_value(desktop_data_store_files_snapshot(store));
  Result<void, std::string> emitted =
      payload ? core.emit_ui_event(frontend_contract::events::files_changed, std::move(*payload))
              : Result<void, std::string>(Err(std::string("files snapshot could not be written")));
  if (!emitted) (void)core.report_failure("desktop_files_changed_emit_failed", emitted.error());
}

FileJobResult transcribe_file_task(const FileJobContext& context, const FileTranscriptionJob& claim,
                                   const CancelToken& cancel) {
  Outcome outcome = run_steps(context, claim, cancel);
  // A requested cancel outweighs even a finished transcript: nothing is stored and the item is
  // left out of the batch's counts.
  if (cancel.is_requested()) return FileJobResult::not_counted;

  // Read before the outcome is moved from, because the return value still depends on it at the
  // end.
  const bool success = std::holds_alternative<FileTranscriptionOutput>(outcome);
  FileTaskOutcome stored =
      success ? FileTaskOutcome(std::get<FileTranscriptionOutput>(std::move(outcome)))
              : FileTaskOutcome(record_file_task_failure(std::get<FileTaskFailure>(outcome), context.core));
  // An error means the result could not be saved, which counts as failed even if recognition
  // succeeded. False means the store did not accept the result for this attempt, so the item is
  // not counted and no event is sent.
  auto finished = desktop_data_store_finish_file_item(context.store, claim.id, claim.attempt, std::move(stored));
  if (!finished) {
    (void)context.core.report_failure("file_task_persist_failed", finished.error().message);
    return FileJobResult::failed;
  }
  if (!*finished) return FileJobResult::not_counted;
  emit_desktop_files_changed(context.store, context.core);
  return success ? FileJobResult::completed : FileJobResult::failed;
}

}  // namespace voxmerin::file_transcription
