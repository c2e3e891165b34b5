#pragma once

// SubRip text of a finished transcript: one cue per non-blank line of the
// text. With as many segments as lines each line takes its segment's times;
// otherwise the lines share the span from the first segment's start to the
// last one's end evenly. LF line ends, no byte-order mark.
//
//   auto srt = write_transcript_export(item.text, item.subtitleSegments);

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmerin/common/result.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::file_transcription {

// Errors: "Нельзя экспортировать пустую расшифровку", "Для расшифровки
// отсутствуют временные диапазоны", "Временные диапазоны расшифровки повреждены".
Result<std::string, std::string> write_transcript_export(std::string_view text,
                                                         const std::vector<SubtitleSegment>& segments);

// The cue texts: line ends normalised, each line trimmed, blank lines dropped.
std::vector<std::string> collect_file_export_parts(std::string_view text);

// `count` cues dividing [first, last] into nearly equal parts (milliseconds).
std::vector<std::pair<std::uint64_t, std::uint64_t>> spread_cue_times(std::uint64_t first, std::uint64_t span,
                                                                      std::uint64_t count, std::uint64_t last);

// HH:MM:SS,mmm (hours at least two digits, not limited).
std::string srt_timestamp(std::uint64_t ms);

}  // namespace voxmerin::file_transcription
