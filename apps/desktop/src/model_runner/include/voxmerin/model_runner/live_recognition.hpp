#pragma once

// The two recognition entry points of a dictation: a recording spilled to a
// temporary PCM file is split by the model runner's speech detection into
// chunks of at most 30 s and transcribed chunk by chunk; a recording kept in
// memory is transcribed in one request. Both send live requests and return
// the same outcome, whose diagnostics the recognition archive prints.
//
//   auto outcome = recognize_pcm_with_vad(total, cancel, spill_path, worker);
//   if (outcome.result) deliver(*outcome.result);   // "" means no speech
//   else if (outcome.result.error().kind == RecognitionFailure::Kind::cancelled) ...

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "voxmerin/model_runner/model_runner_worker.hpp"

namespace voxmerin::model_runner {

// The outcome of the speech-detection step.
struct VadStatus {
  enum class Kind { speech, no_speech, failed };
  Kind kind = Kind::speech;
  std::string error;  // the detector's error text, for failed
  bool operator==(const VadStatus&) const = default;
};

// A recognition that gave no text: stopped by its cancel token ("cancelled"),
// or failed with the error text of the model runner or the PCM file.
struct RecognitionFailure {
  enum class Kind : std::uint8_t { failed, cancelled };
  Kind kind = Kind::failed;
  std::string text;
  bool operator==(const RecognitionFailure&) const = default;
};

struct LiveRecognitionOutcome {
  Result<std::string, RecognitionFailure> result = std::string();  // the text, or why none
  std::optional<std::uint64_t> vad_duration_ms;                    // absent when no detection was asked
  std::vector<SampleRange> speech_ranges;                          // planned
  std::vector<SampleRange> pauses;
  std::vector<std::uint64_t> cut_points;
  std::vector<SampleRange> chunks;
  std::optional<std::string> fallback_reason;  // "vad-empty", "vad-error"
  std::uint64_t recognized_chunks = 0;         // chunks with a non-empty text
  bool vad_used = false;                       // the detection was answered, well or not
  std::string raw_text;                        // the chunk texts joined so far
  VadStatus vad_status;
};

// Detection over the whole file, the chunk plan, one transcription per
// chunk; the trimmed non-empty texts joined by one space. A failed or empty
// detection falls back to fixed 30 s chunks. A failure to read or transcribe
// a chunk ends the recognition with that error.
LiveRecognitionOutcome recognize_pcm_with_vad(std::uint64_t total_samples, const CancelToken& cancel,
                                              const std::filesystem::path& pcm_path, ModelRunnerWorker& worker);

// One transcription of all samples; the text exactly as received.
LiveRecognitionOutcome recognize_samples_single_chunk(std::vector<float> samples, const CancelToken& cancel,
                                                      ModelRunnerWorker& worker);

}  // namespace voxmerin::model_runner
