#pragma once

// One dictation from its finished recording to its effect, on the
// processing worker's thread:
//
//   gate (shutdown, update being installed) → archive folder and audio.wav →
//   recognition (in memory: one request; a spill: speech detection and
//   chunks) → empty result? → text-output slot → route (trigger editor,
//   AI command, voice commands, dictation) → for a dictation: formatting
//   with the user's rules and the caret context, delivery, the wait until
//   the application has taken the text ("text_insertion_taken"), booking
//   and the post-recognition key → release of the slot → session.log.
//
// The job fills the worker's summary (outcome, route, insertion outcome,
// recognition duration, error code) and returns ok or the failure the
// worker turns into its notice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/core/recognition_job.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/processing/processing_context.hpp"
#include "voxmerin/processing/processing_worker.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin::processing {

Result<void, JobFailure> run_recognition_job(ProcessingContext& context, core::RecognitionJob job,
                                             std::uint64_t captured_audio_duration_ms, const CancelToken& shutdown,
                                             RealtimeRecognitionSummary& summary);

// "Речь не обнаружена." when `notifyOnEmptyResult` is on.
void show_speech_not_detected_notice(ProcessingContext& context);

// "desktop-recognition-completed" {"text"} to every window (a failed emit is
// reported), then the update service's check after a recognition.
void emit_recognition_completed(ProcessingContext& context, std::string_view text);

// The keys of `postRecognitionKey`: "enter", "ctrl_a", "ctrl_enter"; none
// for every other value.
std::optional<KeyShortcut> post_recognition_shortcut(std::string_view key);

// The end of a dictation: books it (statistics, last dictation, history)
// when the final text is not blank, saves the data file, emits
// "desktop-home-changed" and, when booked, "desktop-history-changed"; after
// a successful delivery and booking announces the text and presses the
// post-recognition key unless `suppress_key`. The failure: the delivery's
// (cancelled, already_reported) and/or a failed save ("failed to save
// recognized dictation: …", which makes it a failure with a notice).
std::optional<JobFailure> finish_dictation(ProcessingContext& context, std::string_view final_text,
                                           std::uint64_t duration_ms, std::string_view post_recognition_key,
                                           bool suppress_key,
                                           const Result<void, text_delivery::DeliveryFailure>& delivery);

}  // namespace voxmerin::processing
