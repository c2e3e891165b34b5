/*
 * Runs a dictation's recognition as blocking live requests to the worker and gathers text and
 * diagnostics in one outcome. The file path asks for speech ranges, plans chunks from them, then
 * reads and transcribes one chunk at a time, so only one is held in memory. The in-memory path
 * sends its samples in a single request. Both look at the cancel flag around each request, and
 * cancellation takes precedence over whatever the request returned.
 */
#include "voxmerin/model_runner/live_recognition.hpp"

#include "voxmerin/common/utf.hpp"
#include "voxmerin/model_runner/file_segmentation.hpp"
#include "voxmerin/model_runner/pcm.hpp"

namespace voxmerin::model_runner {

namespace {

bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Replaces only the result; diagnostics and text gathered so far stay in the outcome.
LiveRecognitionOutcome cancelled(LiveRecognitionOutcome outcome) {
  outcome.result = Err(RecognitionFailure{RecognitionFailure::Kind::cancelled, "cancelled"});
  return outcome;
}

}  // namespace

LiveRecognitionOutcome recognize_pcm_with_vad(std::uint64_t total_samples, const CancelFlag& cancel,
                                              const std::filesystem::path& pcm_path, ModelRunnerWorker& worker) {
  LiveRecognitionOutcome outcome;
  if (is_cancelled(cancel)) return cancelled(std::move(outcome));

  const auto started = std::chrono::steady_clock::now();
  auto ranges = model_runner_detect_speech(worker, pcm_path, total_samples, cancel, kLivePriority);
  // Includes the time the request waited for the worker, not just the detection itself.
  outcome.vad_duration_ms = core::whole_millis(std::chrono::steady_clock::now() - started);
  outcome.vad_used = true;
  // Must come before the error branch, or a cancelled detection would be recorded as "vad-error".
  if (is_cancelled(cancel)) return cancelled(std::move(outcome));

  if (ranges) {
    outcome.speech_ranges = plan_speech_ranges(*ranges, total_samples);
    outcome.pauses = speech_pauses(outcome.speech_ranges);
    outcome.cut_points = speech_cut_points(outcome.speech_ranges);
    if (outcome.speech_ranges.empty()) {
      outcome.vad_status.kind = VadStatus::Kind::no_speech;
      outcome.fallback_reason = "vad-empty";
    }
  } else {
    outcome.vad_status = VadStatus{VadStatus::Kind::failed, ranges.error()};
    outcome.fallback_reason = "vad-error";
  }
  // After a failed or empty detection the ranges are empty, so there are no cut points and the
  // plan uses maximum-length chunks.
  for (const RecognitionChunk& chunk : plan_recognition_chunks(outcome.speech_ranges, total_samples)) {
    outcome.chunks.push_back({chunk.start_sample, chunk.end_sample});
  }

  for (const SampleRange& chunk : outcome.chunks) {
    if (is_cancelled(cancel)) return cancelled(std::move(outcome));
    auto samples = read_pcm_range(pcm_path, chunk.start_sample, chunk.end_sample);
    if (!samples) {
      outcome.result = Err(RecognitionFailure{RecognitionFailure::Kind::failed, std::move(samples).error()});
      return outcome;
    }
    if (is_cancelled(cancel)) return cancelled(std::move(outcome));
    auto text = model_runner_transcribe(worker, std::move(*samples), cancel, kLivePriority);
    // A cancelled request comes back as an error, so the flag is read first to report it as
    // cancelled, not failed.
    if (is_cancelled(cancel)) return cancelled(std::move(outcome));
    if (!text) {
      outcome.result = Err(RecognitionFailure{RecognitionFailure::Kind::failed, std::move(text).error()});
      return outcome;
    }
    const std::string_view trimmed = trim_unicode_white_space(*text);
    // A silent chunk adds neither a space nor a count: "a", "", "b" give "a b" and 2 recognized
    // chunks.
    if (trimmed.empty()) continue;
    if (!outcome.raw_text.empty()) outcome.raw_text += ' ';
    outcome.raw_text += trimmed;
    if (outcome.recognized_chunks != UINT64_MAX) ++outcome.recognized_chunks;
  }
  // An empty text is still a success and means that no speech was recognized.
  outcome.result = outcome.raw_text;
  return outcome;
}

LiveRecognitionOutcome recognize_samples_single_chunk(std::vector<float> samples, const CancelFlag& cancel,
                                                      ModelRunnerWorker& worker) {
  LiveRecognitionOutcome outcome;
  if (is_cancelled(cancel)) return cancelled(std::move(outcome));
  auto text = model_runner_transcribe(worker, std::move(samples), cancel, kLivePriority);
  if (is_cancelled(cancel)) return cancelled(std::move(outcome));
  if (!text) {
    outcome.result = Err(RecognitionFailure{RecognitionFailure::Kind::failed, std::move(text).error()});
    return outcome;
  }
  // Copied before the move below, which leaves *text unspecified; the text is not trimmed here.
  outcome.raw_text = *text;
  outcome.result = std::move(*text);
  return outcome;
}

}  // namespace voxmerin::model_runner
