#pragma once

// Planning of recognition chunks from the speech ranges the model runner's
// voice activity detector found in a PCM file: pure functions, all positions
// in samples at 16,000 Hz, ranges half-open.
//
//   auto planned = plan_speech_ranges(runner_ranges, total);   // merged, padded
//   auto chunks = plan_recognition_chunks(planned, total);     // ≤ 30 s each, cut in pauses
//
// The chunks always cover [0, total), silence included: the speech ranges
// only decide where the cuts fall.

#include <cstdint>
#include <span>
#include <vector>

#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace voxmerin::model_runner {

// Ranges closer than this gap (0.35 s) are merged.
inline constexpr std::uint64_t kSpeechMergeGapSamples = 5'601;
// Padding on both sides of a planned range (0.25 s).
inline constexpr std::uint64_t kSpeechPaddingSamples = 4'000;
// The smallest gap between planned ranges that gives a cut point.
inline constexpr std::uint64_t kCutPointMinGapSamples = 5'600;
// The longest chunk (30 s), the preferred length (15 s), the least distance of
// a cut from the chunk's start and from the end (2 s), the overlap of forced
// chunks (0.3 s).
inline constexpr std::uint64_t kMaxChunkSamples = 480'000;
inline constexpr std::uint64_t kTargetChunkSamples = 240'000;
inline constexpr std::uint64_t kMinCutMarginSamples = 32'000;
inline constexpr std::uint64_t kForcedOverlapSamples = 4'800;

enum class ChunkKind : std::uint8_t {
  pause = 0,   // ends at a cut point in a pause
  forced = 1,  // no usable pause in reach; the next chunk overlaps it
  end = 2,     // ends at the end of the audio; always the last chunk
};

struct RecognitionChunk {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  ChunkKind kind = ChunkKind::end;
  bool operator==(const RecognitionChunk&) const = default;
};

// A cut point usable for a chunk and the kind of chunk it ends.
struct ChunkCutCandidate {
  std::uint64_t position = 0;
  ChunkKind kind = ChunkKind::pause;
  bool operator==(const ChunkCutCandidate&) const = default;
};

// Empty ranges dropped, stable sort by start, ranges closer than 5,601
// samples merged, each padded by 4,000 samples within [0, total); a padded
// range starts no earlier than the end of the one before. Ascending, no
// overlap (neighbours may touch).
std::vector<SampleRange> plan_speech_ranges(std::span<const SampleRange> speech_ranges, std::uint64_t total_samples);

// The gaps between consecutive planned ranges (diagnostics only).
std::vector<SampleRange> speech_pauses(std::span<const SampleRange> planned);

// For each gap of at least 5,600 samples: its middle, the later middle sample
// for an odd gap. Ascending.
std::vector<std::uint64_t> speech_cut_points(std::span<const SampleRange> planned);

// The cut points usable for the chunk starting at `chunk_start`: at most 30 s
// ahead, at least 2 s from the start and from the end of the audio; and the
// end of the audio itself when it is within 30 s.
std::vector<ChunkCutCandidate> chunk_cut_candidates(std::uint64_t chunk_start, std::uint64_t total_samples,
                                                    std::span<const std::uint64_t> cut_points);

// The chunks covering [0, total): each ends at the candidate nearest to 15 s
// (the later one on a tie), or, without a candidate, after 30 s with the next
// chunk overlapping by 4,800 samples. Empty for total 0.
std::vector<RecognitionChunk> plan_recognition_chunks(std::span<const SampleRange> planned,
                                                      std::uint64_t total_samples);

}  // namespace voxmerin::model_runner
