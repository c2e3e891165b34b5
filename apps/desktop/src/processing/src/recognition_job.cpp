/*
 * Takes a recorded job from sound to its result: recognises the speech, sends the text down one of
 * three routes (AI command, voice command or dictation) and then archives the session. One JobRun
 * holds the working values of one job; the steps fill them and the caller's summary, and
 * finish_archive reads them at the end. An Err hands a failure to the caller, while empty speech,
 * a refused claim or a failed command ends in Ok with the outcome in the summary. Text output is
 * claimed from the host before a route starts and released after it.
 */
#include "voxmerin/processing/recognition_job.hpp"

#include <chrono>
#include <variant>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/model_runner/pcm.hpp"
#include "voxmerin/processing/recognition_archive.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace voxmerin::processing {

// Used both for a job without samples and for recognised text that is blank. Does nothing when the
// user has switched the notice off; otherwise the same error object goes to the log and to the
// user.
void show_speech_not_detected_notice(ProcessingContext& context) {
  if (!desktop_data_store_settings(*context.store).notifyOnEmptyResult) return;
  constexpr std::string_view kCode = "speech_not_detected";
  constexpr std::string_view kDetail = "recognition returned an empty result";
  AppError error = app_error_with_recovery(
      app_error_with_diagnostic(expected_app_error(kCode, "Речь не обнаружена."),
                                diagnostic_from_message(kCode, kDetail)),
      "Проверьте микрофон или произнесите фразу ещё раз. Это уведомление можно отключить в настройках.");
  context.core->log_app_error(kCode, kDetail, error);
  context.core->notify_error(error);
}

namespace {

// Starts from a default TextFormattingOptions, so an option added to that type keeps its default
// here until it is copied from the snapshot too.
TextFormattingOptions formatting_options(const ProcessingSnapshot& snapshot) {
  TextFormattingOptions options;
  options.rules = snapshot.replacementRules;
  options.replacementsEnabled = snapshot.replacementsEnabled;
  options.capitalizeFirstWord = snapshot.capitalizeFirstWord;
  options.addTrailingPeriod = snapshot.addTrailingPeriod;
  options.smartInsertion = snapshot.smartInsertion;
  options.addPunctuation = snapshot.addPunctuation;
  options.uppercaseText = snapshot.uppercaseText;
  options.convertNumbers = snapshot.convertNumbers;
  options.replaceTypography = snapshot.replaceTypography;
  return options;
}

// The steady clock does not follow changes of the system time. Fractions are dropped, so 1.9 ms
// counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// One run of the job, with the working values the archive reports at the end.
class JobRun {
 public:
  // The context, the token and the summary are held by reference and must outlive the run; the job
  // is moved in and belongs to this object.
  JobRun(ProcessingContext& context, core::RecognitionJob job, std::uint64_t captured_ms, const CancelToken& shutdown,
         RealtimeRecognitionSummary& summary)
      : c_(context), job_(std::move(job)), captured_ms_(captured_ms), shutdown_(shutdown), summary_(summary) {}

  // Meant to be called once, since recognition uses up the job's audio. The result is fixed before
  // any archive step, so trouble with the archive cannot turn a delivered text into a failure.
  Result<void, JobFailure> run() {
    // Checked before anything is copied or recognised, so a blocked job costs no work.
    if (c_.core->shutting_down() || c_.host->update_installing()) {
      summary_.outcome = RealtimeRecognitionOutcome::blocked;
      return Ok{};  // the job (and its spill) is dropped; no archive, no notice
    }
    // The archive is written once the text is out: no disk write stands
    // between the release of the hotkey and the text.
    if (const auto* memory = std::get_if<InMemoryAudio>(&job_.audio); memory && job_.archive_enabled) {
      archived_audio_ = *memory;  // the recognition consumes the job's samples
    }
    // The order matters: opening reads the audio kept back above, and finish_archive needs both
    // the opened folder and the result.
    Result<void, JobFailure> result = recognise_and_route();
    open_archive();
    finish_archive(result);
    return result;
  }

 private:
  // Records the code in the summary and wraps the failure for return. The summary's outcome is
  // left alone; a path that needs one sets it before calling, as run_dictation does.
  Result<void, JobFailure> fail(std::string_view code, JobFailure failure) {
    summary_.error_code = std::string(code);
    return Err(std::move(failure));
  }
  // Shorthand for an ordinary failure; a cancellation has to use the overload above to keep its
  // kind.
  Result<void, JobFailure> fail(std::string_view code, std::string text) {
    return fail(code, JobFailure{JobFailure::Kind::failed, std::move(text)});
  }

  // Leaves archive_ empty when archiving is off or the folder could not be made, and
  // finish_archive then writes no log. Problems are collected here and reported together at the
  // end.
  void open_archive() {
    if (!job_.archive_enabled) return;
    auto root = c_.host->archive_root();
    if (!root) {
      archive_failures_.push_back(archive_failure_text(ArchiveStage::directory, root.error()));
      return;
    }
    const bool spilled = std::holds_alternative<SpilledAudio>(job_.audio);
    // An in-memory recording has been moved out of job_ by now, so its copy is used; the spill is
    // read by path and is still in the job.
    auto opened = open_recognition_archive(*root, job_.started_clock.file_time, spilled ? job_.audio : archived_audio_);
    if (!opened) {
      archive_failures_.push_back(archive_failure_text(ArchiveStage::directory, opened.error()));
      return;
    }
    // The folder exists even if audio.wav failed, so the failures are noted and the archive is
    // kept for its log.
    for (auto& failure : opened->audio_failures) archive_failures_.push_back(failure);
    archive_ = std::move(*opened);
  }

  // Each early return leaves archive_status_ and the summary describing why it stopped, or returns
  // a failure from which finish_archive derives the status.
  Result<void, JobFailure> recognise_and_route() {
    const std::uint64_t samples = job_sample_count(job_.audio);
    // An empty recording never reaches the recogniser and claims no text output.
    if (samples == 0) {
      archive_status_ = ArchiveStatus::no_audio;
      summary_.outcome = RealtimeRecognitionOutcome::no_audio;
      show_speech_not_detected_notice(c_);
      return Ok{};
    }
    // The caret context is read while the speech is recognised, so that it
    // is there with the text; the dictation route's formatter takes it.
    const TextContextReadAhead context_ahead(c_.text_context, desktop_data_store_settings(*c_.store).smartInsertion);
    // Started before conversion and the spill check, so the reported duration includes them.
    const auto clock = std::chrono::steady_clock::now();
    if (auto* memory = std::get_if<InMemoryAudio>(&job_.audio)) {
      // Moves the samples out of the job; after this line only archived_audio_ still has them, and
      // only when archiving is on.
      auto mono = c_.recognizer->convert_to_16k_mono(std::move(*memory));
      if (!mono) return fail("audio_normalization_failed", std::move(mono).error());
      outcome_ = c_.recognizer->recognize_samples(std::move(*mono), shutdown_);
    } else {
      const auto& spill = std::get<SpilledAudio>(job_.audio);
      auto counted = model_runner::pcm_sample_count(spill.spill.pcm_path());
      if (!counted) return fail("pcm_validation_failed", std::move(counted).error());
      // The file must hold exactly the samples the recorder counted; with 48000 expected and 47000
      // found, the job fails here instead of recognising a cut recording.
      if (*counted != spill.sample_count) {
        return fail("pcm_sample_count_mismatch", "live spill PCM sample count mismatch: expected " +
                                                     std::to_string(spill.sample_count) + ", got " +
                                                     std::to_string(*counted));
      }
      outcome_ = c_.recognizer->recognize_pcm(spill.sample_count, shutdown_, spill.spill.pcm_path());
    }
    // Set before the result is looked at, so a failed or cancelled recognition has its duration
    // too.
    summary_.recognition_duration_ms = elapsed_ms(clock);

    const auto& vad = outcome_->vad_status;
    // An empty or failed VAD is only logged; whether the job goes on depends on the recognition
    // result below.
    if (vad.kind == model_runner::VadStatus::Kind::no_speech) {
      c_.core->log(AppLogLevel::info, "live_vad_fallback", "reason=vad-empty");
    } else if (vad.kind == model_runner::VadStatus::Kind::failed) {
      c_.core->log(AppLogLevel::info, "live_vad_fallback", "reason=vad-error; error=" + vad.error);
    }
    if (!outcome_->result) {
      const model_runner::RecognitionFailure& failure = outcome_->result.error();
      // Cancellation keeps its own kind, because finish_archive turns it into the cancelled status
      // without an error text, unlike a real failure.
      if (failure.kind == model_runner::RecognitionFailure::Kind::cancelled) {
        return fail("cancelled", JobFailure{JobFailure::Kind::cancelled, failure.text});
      }
      return fail("recognition_failed", failure.text);
    }
    raw_text_ = *outcome_->result;
    // Trimming serves the test alone: text of nothing but spaces or line breaks counts as empty,
    // while raw_text_ keeps its outer white space for the routes.
    if (trim_unicode_white_space(raw_text_).empty()) {
      archive_status_ = ArchiveStatus::empty_result;
      summary_.outcome = RealtimeRecognitionOutcome::empty;
      show_speech_not_detected_notice(c_);
      return Ok{};
    }

    // The last point where the job can still be stopped without output. Recognition took time, and
    // the host may refuse by now; a refusal is an Ok result and there is nothing to release.
    if (!c_.host->claim_text_output()) {
      archive_status_ = ArchiveStatus::cancelled;
      summary_.outcome = RealtimeRecognitionOutcome::cancelled;
      return Ok{};
    }
    // All ways out of run_route come back here, so a successful claim is matched by one release
    // even when the route fails.
    auto result = run_route();
    c_.host->release_text_output();
    return result;
  }

  // Tries the routes in a fixed order: AI trigger, voice commands, then dictation as the fallback.
  // A phrase that fits both kinds of command therefore goes to the AI.
  Result<void, JobFailure> run_route() {
    // Dictating into the command-trigger editor never fires a command.
    if (c_.host->trigger_editor_focused_in_visible_main_window()) return run_dictation(true);
    if (c_.ai_command || c_.voice_commands) {
      // One copy serves both matchers, so a settings change in between cannot make them see
      // different commands.
      const CommandsSnapshot commands = c_.store->read([](const DesktopDataFile& f) { return f.commands; });
      if (c_.ai_command && commands.ai.enabled) {
        if (auto instruction = match_ai_trigger(raw_text_, commands.ai))
          return run_ai_command(commands.ai, *instruction);
      }
      if (c_.voice_commands && commands.enabled) {
        const std::string normalized = normalize_trigger_phrase(raw_text_);
        std::vector<VoiceCommand> matched;
        std::size_t position = 0;
        // Collects successive matches from one phrase, so several commands can be spoken in one
        // go. The loop has no counter of its own and relies on the call to move `position`
        // forward. An empty phrase skips it and ends as dictation.
        while (!normalized.empty()) {
          auto next = next_matching_voice_command(commands.items, position, normalized);
          if (!next) break;
          matched.push_back(std::move(*next));
        }
        if (!matched.empty()) return run_voice_commands(std::move(matched));
      }
    }
    return run_dictation(false);
  }

  // Failures are dealt with here and the result is Ok, so the archive does not log them as
  // recognition errors. The caller learns of them from the summary.
  Result<void, JobFailure> run_ai_command(AiCommandSettings ai, std::string instruction) {
    summary_.route = RecognitionRoute::ai_command;
    c_.host->mark_ai_phase();
    const DesktopSettings settings = desktop_data_store_settings(*c_.store);
    auto answer = c_.ai_command->run_ai_command(c_, std::move(ai), std::move(instruction), settings.textInsertionMode,
                                                settings.clipboardRestoreDelayMs, shutdown_);
    if (answer) {
      summary_.outcome = RealtimeRecognitionOutcome::success;
      summary_.insertion_outcome = InsertionOutcome::succeeded;
      // Kept for the archive's final text as well as for the event.
      final_text_ = *answer;
      emit_recognition_completed(c_, final_text_);
      return Ok{};
    }
    const ai_command::AiCommandFailure& failure = answer.error();
    summary_.outcome = RealtimeRecognitionOutcome::error;
    switch (failure.kind) {
      // Both kinds mean that the answer did not reach the application, so they share one insertion
      // failure code.
      case ai_command::AiCommandFailure::Kind::cancelled:
      case ai_command::AiCommandFailure::Kind::insertion_reported:
        summary_.insertion_outcome = InsertionOutcome::failed;
        summary_.error_code = "ai_result_insertion_failed";
        break;
      case ai_command::AiCommandFailure::Kind::clipboard_selection_reported:
        summary_.error_code = "clipboard_selection_failed";
        break;
      case ai_command::AiCommandFailure::Kind::command_failed:
        summary_.error_code = "ai_command_failed";
        c_.ai_command->report_ai_command_failure(c_, failure);  // the only one not shown yet
        break;
    }
    // Completion is announced after a failure too, with empty text because nothing was produced.
    emit_recognition_completed(c_, "");
    return Ok{};
  }

  // Here a returned value means failure and an empty one success. final_text_ stays empty on this
  // route, so the session log shows "н/д" as its final text.
  Result<void, JobFailure> run_voice_commands(std::vector<VoiceCommand> matched) {
    summary_.route = RecognitionRoute::voice_command;
    auto failure = c_.voice_commands->run_matched_voice_commands(*c_.key_output, std::move(matched));
    if (!failure) {
      summary_.outcome = RealtimeRecognitionOutcome::success;
    } else {
      summary_.outcome = RealtimeRecognitionOutcome::error;
      summary_.error_code = "voice_command_failed";
      constexpr std::string_view kCode = "voice_command_failed";
      AppError error = app_error_with_recovery(
          app_error_with_diagnostic(expected_app_error(kCode, "Не удалось выполнить голосовую команду."),
                                    diagnostic_from_message(kCode, *failure)),
          "Проверьте настройки голосовой команды.");
      c_.core->log_app_error(kCode, *failure, error);
      c_.core->notify_error(error);
    }
    emit_recognition_completed(c_, "");
    return Ok{};
  }

  // `suppress_key` is true only when the user dictates into the trigger editor; it is passed on to
  // finish_dictation together with the configured key.
  Result<void, JobFailure> run_dictation(bool suppress_key) {
    summary_.route = RecognitionRoute::dictation;
    // A single snapshot gives the formatting, delivery and key settings, so a change made during
    // the job cannot mix old and new values.
    const ProcessingSnapshot snapshot = desktop_data_store_processing_snapshot(*c_.store);
    TextForInsertion formatted = format_text_for_insertion(*c_.text_context, raw_text_, formatting_options(snapshot));
    // A problem with the caret context is reported but does not stop the text.
    if (formatted.contextIssue) text_delivery::report_text_context_issue(*c_.core, *formatted.contextIssue);
    // Stored before delivery, so the archive has the formatted text even if the insertion fails.
    final_text_ = std::move(formatted.text);
    c_.host->mark_insertion_phase();
    // Two ends of one signal: the first goes to the delivery, the second is watched below.
    auto [taken, taken_watch] = make_text_taken();
    const auto delivered = text_delivery::deliver_text_insertion(
        *c_.core, *c_.key_output, final_text_, text_delivery::text_delivery_options_from_settings(snapshot.settings),
        shutdown_, nullptr, {}, std::move(taken));
    summary_.insertion_outcome = delivered ? InsertionOutcome::succeeded : InsertionOutcome::failed;
    // What follows the text (the booking and its save, the pages' events, the
    // widget, the archive, the update check) waits until the application has
    // taken the text, so that on a busy machine it does not compete with it;
    // at most the context's limit and never past the restore delay (one that
    // ignores the paste never takes it), and not at all once the program is
    // stopping.
    if (delivered) {
      const auto since = std::chrono::steady_clock::now();
      // The smaller limit wins: with a wait limit of 500 ms and a restore delay of 300 ms the wait
      // ends after 300 ms at the latest.
      const auto limit =
          std::min(c_.text_taken_wait_limit, std::chrono::milliseconds(snapshot.settings.clipboardRestoreDelayMs));
      const TextTakenWait waited = taken_watch.wait_until(since + limit, shutdown_);
      c_.core->log(
          AppLogLevel::info, "text_insertion_taken",
          "outcome=" + std::string(text_taken_wait_name(waited)) + "; waited_ms=" + std::to_string(elapsed_ms(since)));
    }
    // Runs after a failed delivery as well and is told so through `delivered`; the error code
    // below then separates a failed insertion from a failure in the steps after it.
    auto failure =
        finish_dictation(c_, final_text_, captured_ms_, snapshot.settings.postRecognitionKey, suppress_key, delivered);
    if (failure) {
      summary_.outcome = RealtimeRecognitionOutcome::error;
      return fail(delivered ? "post_recognition_failed" : "text_insertion_failed", std::move(*failure));
    }
    summary_.outcome = RealtimeRecognitionOutcome::success;
    return Ok{};
  }

  // Settles the final status, writes the log if there is a folder and reports the collected
  // failures. It reads the result and does not change it.
  void finish_archive(const Result<void, JobFailure>& result) {
    std::optional<std::string> error;
    // A requested shutdown comes first and marks the session cancelled whatever the result was.
    // Otherwise a status set earlier, such as no_audio or empty_result, stands when the result is
    // Ok.
    if (shutdown_.is_requested()) {
      archive_status_ = ArchiveStatus::cancelled;
    } else if (!result && result.error().kind == JobFailure::Kind::cancelled) {
      archive_status_ = ArchiveStatus::cancelled;
    } else if (!result) {
      archive_status_ = ArchiveStatus::recognition_error;
      error = result.error().text;
    }
    if (archive_) {
      ArchiveRecord record;
      // After a failed recognition the outcome's own raw_text is used; with no outcome, as when
      // conversion failed, the text is empty.
      record.raw_text = outcome_ ? (outcome_->result ? *outcome_->result : outcome_->raw_text) : std::string();
      record.final_text = final_text_;
      record.start_display_time = job_.started_clock.display_time;
      record.start_unix_ms = job_.started_clock.unix_ms;
      record.end_display_time = job_.stopped_clock.display_time;
      record.end_unix_ms = job_.stopped_clock.unix_ms;
      if (!job_.microphone_id.empty()) record.microphone = job_.microphone_id;
      record.hotkey_mode = job_.hotkey_mode;
      record.hold_duration_ms = job_.recording_duration_ms;
      record.captured_audio_duration_ms = captured_ms_;
      record.recognition_duration_ms = summary_.recognition_duration_ms;
      record.segmentation = outcome_;
      record.status = archive_status_;
      record.error = std::move(error);
      if (auto written = write_session_log(*archive_, record); !written) {
        archive_failures_.push_back(archive_failure_text(ArchiveStage::log, written.error()));
      }
    }
    // Outside the block above, because a failed folder leaves archive_ empty and still has to be
    // reported.
    for (const auto& failure : archive_failures_) (void)c_.core->report_failure("recognition_archive_failed", failure);
  }

  ProcessingContext& c_;
  core::RecognitionJob job_;
  // Length of the captured sound as measured by the caller; both finish_dictation and the archive
  // record use it.
  std::uint64_t captured_ms_;
  const CancelToken& shutdown_;
  RealtimeRecognitionSummary& summary_;

  RecordedAudio archived_audio_;  // an in-memory recording for the archive (a spilled one stays in its file)
  std::optional<OpenedArchive> archive_;
  std::vector<std::string> archive_failures_;
  // Starts as recognized, so only paths that end differently have to set it; the command and
  // dictation routes leave it alone.
  ArchiveStatus archive_status_ = ArchiveStatus::recognized;
  // Empty until the recogniser has answered, which is how finish_archive tells a failure before
  // recognition from one during it.
  std::optional<model_runner::LiveRecognitionOutcome> outcome_;
  std::string raw_text_;
  std::string final_text_;
};

}  // namespace

// The JobRun is a temporary that lives for this one expression, so the job and its spill are gone
// when the caller gets the result. The archive must be complete by then, which is why run finishes
// it itself.
Result<void, JobFailure> run_recognition_job(ProcessingContext& context, core::RecognitionJob job,
                                             std::uint64_t captured_audio_duration_ms, const CancelToken& shutdown,
                                             RealtimeRecognitionSummary& summary) {
  return JobRun(context, std::move(job), captured_audio_duration_ms, shutdown, summary).run();
}

}  // namespace voxmerin::processing
