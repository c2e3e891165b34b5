// Clock stamps and the conversion of a finished recording.

#include <gtest/gtest.h>

#include <ctime>

#include "voxmerin/recording/recording_runtime.hpp"

namespace voxmerin::recording {
namespace {

TEST(RecordingClock, EveryFieldIsZeroPadded) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(250);
  const core::RecordingClockStamp stamp = recording_clock_stamp(at);
  EXPECT_EQ(stamp.display_time, "2026-03-05 09:07:03");
  EXPECT_EQ(stamp.file_time, "2026-03-05 09-07-03");
  EXPECT_EQ(stamp.unix_ms % 1000, 250u);
  EXPECT_EQ(format_optional_count(std::nullopt), "none");
  EXPECT_EQ(format_optional_count(42), "42");
}

TEST(RecordedAudioConversion, ChannelsDecideTheWay) {
  InMemoryAudio mono;
  mono.samples.assign(1600, 0.25f);
  mono.sample_rate = 16000;
  mono.channels = 1;
  auto same = convert_recorded_audio_to_16k_mono(mono);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, mono.samples);

  InMemoryAudio stereo;
  stereo.samples.assign(9600, 0.5f);  // 100 ms of 48 kHz stereo
  stereo.sample_rate = 48000;
  stereo.channels = 2;
  auto converted = convert_recorded_audio_to_16k_mono(stereo);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->size(), 1600u);

  InMemoryAudio six;
  six.samples.assign(60, 0.0f);
  six.sample_rate = 48000;
  six.channels = 6;
  EXPECT_EQ(convert_recorded_audio_to_16k_mono(six).error(), "unsupported recorded channel count: 6");
}

}  // namespace
}  // namespace voxmerin::recording
