// The temporary PCM file and the chunk planner.

#include <gtest/gtest.h>

#include <cstring>

#include "voxmerin/model_runner/file_segmentation.hpp"
#include "voxmerin/model_runner/pcm.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::model_runner {
namespace {

using testing::TempFolder;
using testing::write_file;

// Checks the path from raw PCM bytes to recognition chunks: counting and reading samples, turning
// detected speech into padded ranges, finding cut points in the pauses, and splitting the audio at
// them. Positions are sample indices, and the end of a range is exclusive. The file tests build
// their input from raw float bytes, four to a sample, while the planner tests work on numbers
// alone. The tables sit on the exact limits, so changing a padding, gap or overlap value shows up
// here.
std::string f32le(std::initializer_list<float> samples) {
  std::string bytes;
  for (float s : samples) {
    char b[4];
    std::memcpy(b, &s, 4);
    bytes.append(b, 4);
  }
  return bytes;
}

TEST(PcmFile, SampleCountChecksTheSize) {
  TempFolder dir;
  write_file(dir / "empty.pcm", "");
  write_file(dir / "ten.pcm", std::string(10, '\0'));
  write_file(dir / "second.pcm", std::string(64'000, '\0'));
  EXPECT_EQ(pcm_sample_count(dir / "empty.pcm").error(), "FFmpeg не вернул аудиоданные");
  // 10 bytes are two samples and half of a third, so the size is refused; 64,000 bytes divide
  // evenly into 16,000 samples.
  EXPECT_EQ(pcm_sample_count(dir / "ten.pcm").error(), "FFmpeg вернул повреждённый аудиопоток");
  EXPECT_EQ(*pcm_sample_count(dir / "second.pcm"), 16'000u);
  EXPECT_EQ(pcm_sample_count(dir / "absent.pcm").error(),
            "Не удалось прочитать временный PCM: No such file or directory (os error 2)");
}

TEST(PcmFile, ReadsTheRangeItWasAskedFor) {
  TempFolder dir;
  write_file(dir / "a.pcm", f32le({0.5f, -1.0f, 0.25f, 2.0f}));
  EXPECT_EQ(*read_pcm_range(dir / "a.pcm", 1, 3), (std::vector<float>{-1.0f, 0.25f}));
  EXPECT_TRUE(read_pcm_range(dir / "a.pcm", 2, 2)->empty());
  // The file has four samples, so a range ending at 5 fails as a whole instead of returning the
  // one sample that exists.
  EXPECT_EQ(read_pcm_range(dir / "a.pcm", 3, 5).error(), "failed to fill whole buffer");
  EXPECT_EQ(read_pcm_range(dir / "a.pcm", 3, 2).error(), "Временной диапазон аудио повреждён");
  // The start is 2^62, and at four bytes a sample its offset would be 2^64, one more than 64 bits
  // hold. The range is empty, yet its offset is still checked.
  EXPECT_EQ(read_pcm_range(dir / "a.pcm", 4'611'686'018'427'387'904ull, 4'611'686'018'427'387'904ull).error(),
            "Смещение PCM превышает допустимое значение");
  // Here the offset is 0 and it is the length in bytes that would reach 2^64.
  EXPECT_EQ(read_pcm_range(dir / "a.pcm", 0, 1ull << 62).error(), "Фрагмент PCM слишком велик");
  EXPECT_EQ(read_pcm_range(dir / "gone.pcm", 0, 1).error(), "No such file or directory (os error 2)");
}

TEST(SpeechPlan, MergesPadsAndClips) {
  struct Case {
    std::vector<SampleRange> runner;
    std::uint64_t total;
    std::vector<SampleRange> planned;
  };
  // Gaps are measured before 4,000 samples of padding go on each side. In the second case the
  // padded ranges would be 0 to 4,200 and 1,801 to 13,000, so the later one is moved to start at
  // 4,200 and no audio is planned twice.
  const Case cases[] = {
      {{{100, 200}, {5800, 9000}}, 20'000, {{0, 13'000}}},                                  // gap 5600: merged
      {{{100, 200}, {5801, 9000}}, 20'000, {{0, 4200}, {4200, 13'000}}},                    // gap 5601: two, touching
      {{{1000, 2000}}, 4500, {{0, 4500}}},                                                  // clipped to the total
      {{{700, 700}, {1000, 2000}}, 4500, {{0, 4500}}},                                      // an empty range is dropped
      {{{50'000, 60'000}, {10'000, 20'000}}, 100'000, {{6000, 24'000}, {46'000, 64'000}}},  // sorted
      {{{10, 20}}, 0, {}},                                                                  // nothing left of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_speech_ranges(c.runner, c.total), c.planned) << c.total;
  }
}

TEST(SpeechPlan, CutPointsSitInTheMiddleOfLongEnoughPauses) {
  const std::vector<SampleRange> even = {{0, 10'000}, {15'600, 20'000}};
  const std::vector<SampleRange> odd = {{0, 10'000}, {15'601, 20'000}};
  const std::vector<SampleRange> short_gap = {{0, 10'000}, {15'599, 20'000}};
  EXPECT_EQ(speech_cut_points(even), std::vector<std::uint64_t>{12'800});
  // The middle of 10,000 and 15,601 is 12,800.5, which rounds up. A pause of 5,600 is just long
  // enough for a cut, and one of 5,599 is not.
  EXPECT_EQ(speech_cut_points(odd), std::vector<std::uint64_t>{12'801});
  EXPECT_TRUE(speech_cut_points(short_gap).empty());
  EXPECT_EQ(speech_pauses(short_gap), (std::vector<SampleRange>{{10'000, 15'599}}));
  EXPECT_TRUE(speech_pauses(std::vector<SampleRange>{{0, 4200}, {4200, 9000}}).empty());
}

TEST(ChunkPlan, CoversTheAudio) {
  using K = ChunkKind;
  struct Case {
    std::uint64_t total;
    std::vector<SampleRange> planned;
    std::vector<RecognitionChunk> chunks;
  };
  // Planned ranges whose pauses give cut points at 230,000 and 250,000.
  const std::vector<SampleRange> two_cuts = {{0, 227'000}, {233'000, 247'000}, {253'000, 1'000'000}};
  // A chunk holds at most 480,000 samples. After a forced cut the next chunk starts 4,800 earlier,
  // at 475,200 in the third case; after a pause it starts at the cut itself. For 490,000 a full
  // first chunk would leave only 14,800 samples, so the cut moves back to 462,800 and the last
  // chunk gets 32,000. With two pauses in reach the later one, 250,000, is taken.
  const Case cases[] = {
      {0, {}, {}},
      {400'000, {}, {{0, 400'000, K::end}}},
      {1'000'000, {}, {{0, 480'000, K::forced}, {475'200, 955'200, K::forced}, {950'400, 1'000'000, K::end}}},
      {490'000, {}, {{0, 462'800, K::forced}, {458'000, 490'000, K::end}}},
      {1'000'000, two_cuts, {{0, 250'000, K::pause}, {250'000, 730'000, K::forced}, {725'200, 1'000'000, K::end}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_recognition_chunks(c.planned, c.total), c.chunks) << c.total;
  }
}

TEST(ChunkPlan, IgnoresCutsTooNearTheStartOrTheEnd) {
  const std::vector<std::uint64_t> cuts = {20'000, 680'000};
  // From 0 the end at 700,000 is beyond one chunk's reach, so not even the end is offered.
  EXPECT_TRUE(chunk_cut_candidates(0, 700'000, cuts).empty());
  // From 300,000 the cut at 680,000 is within reach but would leave only 20,000 samples after it,
  // so the end is the only candidate.
  EXPECT_EQ(chunk_cut_candidates(300'000, 700'000, cuts), (std::vector<ChunkCutCandidate>{{700'000, ChunkKind::end}}));
}

}  // namespace
}  // namespace voxmerin::model_runner
