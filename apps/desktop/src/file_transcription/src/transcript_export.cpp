/*
 * Turns a transcript and its sample ranges into SRT subtitles. The text is cut into trimmed,
 * non-empty lines, one cue each. With as many ranges as lines, each cue takes the range at its own
 * index; otherwise the time from the first range's start to the last one's end is shared out
 * evenly. Missing text and missing or broken ranges return an error before any output is built,
 * and the time sums saturate instead of wrapping.
 */
#include "voxmerin/file_transcription/transcript_export.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "voxmerin/common/utf.hpp"

namespace voxmerin::file_transcription {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// The nearest millisecond of a sample position at 16 kHz, halves up.
std::uint64_t sample_ms(std::uint64_t sample) { return sat_add(sat_mul(sample, 1000), 8000) / 16'000; }

}  // namespace

// CRLF and a lone CR both become one line feed before the split, so "a\r\n\r\nb" gives just "a"
// and "b".
std::vector<std::string> collect_file_export_parts(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  std::vector<std::string> parts;
  std::string_view rest = normalised;
  for (;;) {
    std::size_t end = rest.find('\n');
    std::string_view piece = trim_unicode_white_space(rest.substr(0, end));
    if (!piece.empty()) parts.emplace_back(piece);
    // Checked after the piece is kept, so a last line without a line feed is not lost.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return parts;
}

// Neighbours share a rounded boundary, leaving no gap or overlap: first 1000, span 1000 and count
// 3 give 1000-1333, 1333-1667 and 1667-2000. A count of 0 never reaches the division.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spread_cue_times(std::uint64_t first, std::uint64_t span,
                                                                      std::uint64_t count, std::uint64_t last) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t start = sat_add(first, sat_add(sat_mul(i, span), count / 2) / count);
    std::uint64_t end = std::min(sat_add(first, sat_add(sat_mul(i + 1, span), count / 2) / count), last);
    out.emplace_back(start, end);
  }
  return out;
}

// Hours have at least two digits and do not wrap: 3723004 gives 01:02:03,004. Even the largest
// value needs only 13 hour digits and fits the buffer.
std::string srt_timestamp(std::uint64_t ms) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3'600'000),
                static_cast<unsigned long long>((ms / 60'000) % 60), static_cast<unsigned long long>((ms / 1000) % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buffer;
}

Result<std::string, std::string> write_transcript_export(std::string_view text,
                                                         const std::vector<SubtitleSegment>& segments) {
  std::vector<std::string> cues = collect_file_export_parts(text);
  if (cues.empty()) return Err(std::string("Нельзя экспортировать пустую расшифровку"));
  if (segments.empty()) return Err(std::string("Для расшифровки отсутствуют временные диапазоны"));
  if (std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.startSample >= s.endSample; })) {
    return Err(std::string("Временные диапазоны расшифровки повреждены"));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;
  if (segments.size() == cues.size()) {
    for (const auto& s : segments) times.emplace_back(sample_ms(s.startSample), sample_ms(s.endSample));
  } else {
    std::uint64_t first = sample_ms(segments.front().startSample);
    // At least 1 ms after the start, so the subtraction below cannot wrap when the last range ends
    // before the first begins.
    std::uint64_t last = std::max(sample_ms(segments.back().endSample), sat_add(first, 1));
    times = spread_cue_times(first, last - first, cues.size(), last);
  }
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    auto [start, end] = times[i];
    // Rounding can make both ends equal: samples 16 and 20 both give 1 ms, so the cue becomes 1 to
    // 2 ms.
    end = std::max(end, sat_add(start, 1));
    out += std::to_string(i + 1);
    out += '\n';
    out += srt_timestamp(start);
    out += " --> ";
    out += srt_timestamp(end);
    out += '\n';
    out += cues[i];
    out += "\n\n";
  }
  return out;
}

}  // namespace voxmerin::file_transcription
