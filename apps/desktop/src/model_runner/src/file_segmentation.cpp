/*
 * Turns detected speech ranges into the chunks that are transcribed one after another. Raw ranges
 * are sorted, merged and padded; the middles of the longer pauses between them become cut points,
 * and the planner walks the recording from sample 0, cutting at such points where it can and at
 * the maximum length where it can't. The chunks cover the whole recording, silence included, so
 * detection only decides where the cuts fall. No state is kept between calls, but the later steps
 * rely on the ascending, non-overlapping order made by the first.
 */
#include "voxmerin/model_runner/file_segmentation.hpp"

#include <algorithm>
#include <limits>

namespace voxmerin::model_runner {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::vector<SampleRange> plan_speech_ranges(std::span<const SampleRange> speech_ranges, std::uint64_t total_samples) {
  std::vector<SampleRange> ranges;
  ranges.reserve(speech_ranges.size());
  for (const SampleRange& range : speech_ranges) {
    if (range.start_sample < range.end_sample) ranges.push_back(range);
  }
  // Merging compares each range only with the last merged one, so it needs ascending starts.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const SampleRange& a, const SampleRange& b) { return a.start_sample < b.start_sample; });

  std::vector<SampleRange> merged;
  for (const SampleRange& range : ranges) {
    if (!merged.empty() && saturating_sub(range.start_sample, merged.back().end_sample) < kSpeechMergeGapSamples) {
      // A range may lie inside the previous one, so the end must not move back: {0, 100} followed
      // by {20, 50} stays {0, 100}.
      merged.back().end_sample = std::max(merged.back().end_sample, range.end_sample);
    } else {
      merged.push_back(range);
    }
  }

  std::vector<SampleRange> planned;
  for (const SampleRange& range : merged) {
    std::uint64_t start = saturating_sub(range.start_sample, kSpeechPaddingSamples);
    const std::uint64_t end = std::min(saturating_add(range.end_sample, kSpeechPaddingSamples), total_samples);
    // Padding can make neighbours overlap; the later range then starts where the earlier one ends.
    if (!planned.empty()) start = std::max(start, planned.back().end_sample);
    // Also drops a range that lies wholly past the end of the recording.
    if (end > start) planned.push_back({start, end});
  }
  return planned;
}

std::vector<SampleRange> speech_pauses(std::span<const SampleRange> planned) {
  std::vector<SampleRange> pauses;
  for (std::size_t i = 1; i < planned.size(); ++i) {
    if (planned[i - 1].end_sample < planned[i].start_sample) {
      pauses.push_back({planned[i - 1].end_sample, planned[i].start_sample});
    }
  }
  return pauses;
}

std::vector<std::uint64_t> speech_cut_points(std::span<const SampleRange> planned) {
  std::vector<std::uint64_t> cuts;
  for (std::size_t i = 1; i < planned.size(); ++i) {
    const std::uint64_t previous_end = planned[i - 1].end_sample;
    const std::uint64_t gap = saturating_sub(planned[i].start_sample, previous_end);
    // The middle of the pause, rounded up: a pause from 100 to 105 has gap 5 and is cut at 100 + 2
    // + 1 = 103.
    if (gap >= kCutPointMinGapSamples) cuts.push_back(saturating_add(previous_end, gap / 2 + gap % 2));
  }
  return cuts;
}

std::vector<ChunkCutCandidate> chunk_cut_candidates(std::uint64_t chunk_start, std::uint64_t total_samples,
                                                    std::span<const std::uint64_t> cut_points) {
  std::vector<ChunkCutCandidate> candidates;
  for (const std::uint64_t point : cut_points) {
    // Stopping here is right only because the cut points ascend.
    if (saturating_sub(point, chunk_start) > kMaxChunkSamples) break;
    // Points behind chunk_start saturate to 0 and are skipped, so the caller can pass the full
    // list for every chunk.
    if (saturating_sub(point, chunk_start) >= kMinCutMarginSamples &&
        saturating_sub(total_samples, point) >= kMinCutMarginSamples) {
      candidates.push_back({point, ChunkKind::pause});
    }
  }
  if (saturating_sub(total_samples, chunk_start) <= kMaxChunkSamples) {
    candidates.push_back({total_samples, ChunkKind::end});
  }
  return candidates;
}

std::vector<RecognitionChunk> plan_recognition_chunks(std::span<const SampleRange> planned,
                                                      std::uint64_t total_samples) {
  const std::vector<std::uint64_t> cuts = speech_cut_points(planned);
  std::vector<RecognitionChunk> chunks;
  std::uint64_t cursor = 0;
  while (cursor < total_samples) {
    const std::vector<ChunkCutCandidate> candidates = chunk_cut_candidates(cursor, total_samples, cuts);
    if (!candidates.empty()) {
      const ChunkCutCandidate* best = &candidates.front();
      for (const ChunkCutCandidate& candidate : candidates) {
        // On equal distance the later position wins (candidates are ascending).
        if (distance(candidate.position - cursor, kTargetChunkSamples) <=
            distance(best->position - cursor, kTargetChunkSamples)) {
          best = &candidate;
        }
      }
      chunks.push_back({cursor, best->position, best->kind});
      if (best->kind == ChunkKind::end) break;
      cursor = best->position;
      continue;
    }
    // Reached only when more than kMaxChunkSamples remain, since otherwise the end of the
    // recording would be a candidate.
    std::uint64_t end = std::min(saturating_add(cursor, kMaxChunkSamples), total_samples);
    const std::uint64_t next_start = std::max(saturating_sub(end, kForcedOverlapSamples), cursor + 1);
    if (saturating_sub(total_samples, next_start) <= kMinCutMarginSamples - 1) {
      // Shortens this chunk so that the last one keeps kMinCutMarginSamples. With illustrative
      // values of maximum 30, overlap 2, margin 5 and total 31, the end moves from 30 to 28, and
      // the next chunk starts at 26 with 5 left instead of 3.
      const std::uint64_t limit =
          saturating_add(saturating_sub(total_samples, kMinCutMarginSamples), kForcedOverlapSamples);
      end = std::max(std::min(end, limit), cursor + 1);
    }
    chunks.push_back({cursor, end, ChunkKind::forced});
    // The next chunk repeats the overlap, because a forced cut may fall inside a word; cursor + 1
    // guarantees progress.
    cursor = std::max(saturating_sub(end, kForcedOverlapSamples), cursor + 1);
  }
  return chunks;
}

}  // namespace voxmerin::model_runner
