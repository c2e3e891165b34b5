// SubRip export of a transcript: cue times from the segments, spread when the
// lines and segments disagree, and the three refusals.

#include <gtest/gtest.h>

#include "voxmerin/file_transcription/transcript_export.hpp"

namespace voxmerin::file_transcription {
namespace {

using Segments = std::vector<SubtitleSegment>;

TEST(TranscriptExport, WritesCuesFromTheSegmentsOrSpreadOverTheirSpan) {
  struct Case {
    std::string name, text;
    Segments segments;
    std::string srt;
  };
  const std::vector<Case> cases = {
      {"one segment per line, CR LF",
       "один\r\nдва",
       {{0, 16000}, {16000, 40000}},
       "1\n00:00:00,000 --> 00:00:01,000\nодин\n\n2\n00:00:01,000 --> 00:00:02,500\nдва\n\n"},
      {"one line over three segments",
       "всё",
       {{0, 16000}, {32000, 48000}, {64000, 80000}},
       "1\n00:00:00,000 --> 00:00:05,000\nвсё\n\n"},
      {"three lines over two segments",
       "a\n\n  \nb\rc",
       {{0, 16000}, {16000, 32000}},
       "1\n00:00:00,000 --> 00:00:00,667\na\n\n2\n00:00:00,667 --> 00:00:01,333\nb\n\n"
       "3\n00:00:01,333 --> 00:00:02,000\nc\n\n"},
      {"a cue of no length gets 1 ms", "x", {{0, 7}}, "1\n00:00:00,000 --> 00:00:00,001\nx\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srt = write_transcript_export(c.text, c.segments);
    ASSERT_TRUE(srt.ok()) << srt.error();
    EXPECT_EQ(*srt, c.srt);
  }
  // The argument is in milliseconds: 360,000,000 / 3,600,000 is 100 hours, and the hours may
  // outgrow two digits.
  EXPECT_EQ(srt_timestamp(360'000'000), "100:00:00,000");
}

TEST(TranscriptExport, RefusesEmptyTextMissingOrBrokenSegments) {
  EXPECT_EQ(write_transcript_export(" \n\t\n", {{0, 1}}).error(), "Нельзя экспортировать пустую расшифровку");
  EXPECT_EQ(write_transcript_export("a", {}).error(), "Для расшифровки отсутствуют временные диапазоны");
  // Two lines match two segments in number, but 5 to 5 has no length.
  EXPECT_EQ(write_transcript_export("a\nb", {{0, 16000}, {5, 5}}).error(),
            "Временные диапазоны расшифровки повреждены");
}

}  // namespace
}  // namespace voxmerin::file_transcription
