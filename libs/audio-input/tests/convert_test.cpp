/*
 * Tests the conversion of captured audio to 16 kHz: mixing stereo to mono, the one-shot resampler,
 * the streaming resampler and the reading of raw float bytes. The one-shot path is checked first
 * for length, gain and time alignment, and then serves as the reference for the streaming path. A
 * streaming state is created for one rate and channel count, fed by pushes, and consumed by a
 * finish that returns the remaining samples. Refused input is checked by its message.
 */
#include <gtest/gtest.h>

#include "signals.hpp"
#include "voxmerin/audio_input/convert.hpp"

namespace voxmerin {
namespace {

using K = AudioInputErrorKind;

// Each output is the mean of one pair: (1 - 1) / 2 = 0 and (1 + 2) / 2 = 1.5. An odd sample count
// is refused instead of losing its last sample.
TEST(StereoToMono, AveragesPairs) {
  EXPECT_EQ(*stereo_to_mono(std::vector<float>{1.0f, -1.0f, 1.0f, 2.0f}), (std::vector<float>{0.0f, 1.5f}));
  EXPECT_TRUE(stereo_to_mono({})->empty());
  auto odd = stereo_to_mono(std::vector<float>{1, 2, 3});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(),
            audio_error(K::InvalidAudioData, "interleaved stereo buffer must contain an even number of samples"));
}

// The length per channel is frames * 16000 / rate, rounded up. For 4801 frames at 48 kHz that is
// 1600.33, so 1601, and twice that for two interleaved channels. Even a single frame at 44.1 kHz
// gives one sample.
TEST(ResampleTo16k, OutputLengths) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::size_t expected_samples;
  } cases[] = {
      {48000, 1, 48000, 16000}, {44100, 1, 1, 1},        {8000, 1, 5000, 10000},    {48000, 2, 4801, 2 * 1601},
      {44100, 1, 44100, 16000}, {22050, 1, 12345, 8958}, {96000, 3, 1000, 3 * 167},
  };
  for (const auto& c : cases) {
    auto in = test::sine(440.0, c.rate, c.frames, c.channels);
    auto out = resample_capture_to_16k(in, c.rate, c.channels);
    ASSERT_TRUE(out) << c.rate;
    EXPECT_EQ(out->size(), c.expected_samples) << c.rate << " Hz, " << c.frames << " frames";
  }
}

// Audio already at 16 kHz comes back unchanged with its channels kept. A zero rate, a zero channel
// count and an incomplete last frame each have their own message.
TEST(ResampleTo16k, PassThroughAndRefusals) {
  std::vector<float> stereo{0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(*resample_capture_to_16k(stereo, 16000, 2), stereo);
  EXPECT_TRUE(resample_capture_to_16k({}, 48000, 1)->empty());
  EXPECT_EQ(resample_capture_to_16k(stereo, 0, 2).error().message, "sample rate must be > 0");
  EXPECT_EQ(resample_capture_to_16k(stereo, 48000, 0).error().message, "channels must be > 0");
  EXPECT_EQ(resample_capture_to_16k(stereo, 48000, 3).error().message,
            "interleaved sample buffer length must be divisible by channels");
}

// Gain in dB of a tone at `frequency` through the one-shot path, measured
// away from the edges.
double gain_db(double frequency, std::uint32_t rate) {
  std::size_t frames = rate;  // one second
  auto in = test::sine(frequency, rate, frames, 1, 0.5);
  auto out = resample_capture_to_16k(in, rate, 1);
  EXPECT_TRUE(out);
  // One second in gives 16000 samples out, so this is the middle half second, clear of the
  // filter's start and end.
  std::span<const float> middle(out->data() + 4000, 8000);
  // A tone above 8000 Hz cannot exist at 16 kHz and would fold down to 16000 - frequency: 9000 Hz
  // would show up at 7000 Hz.
  double amplitude = test::tone_amplitude(middle, frequency < 8000 ? frequency : 16000 - frequency, 16000);
  // For a pure sine, RMS times the square root of 2 is the amplitude. Taking the larger of both
  // values also catches leakage that lands at some other frequency.
  double level = test::rms(middle) * std::sqrt(2.0);
  // The input amplitude was 0.5, so 0 dB means the tone passed unchanged.
  return test::db(std::max(amplitude, level) / 0.5);
}

// 0.1 dB allows about one percent of change in the speech band. Below -60 dB means less than a
// thousandth of the amplitude remains of tones that would otherwise fold back into it.
TEST(ResampleTo16k, PassesSpeechBandAndRejectsAboveNyquist) {
  EXPECT_NEAR(gain_db(1000.0, 48000), 0.0, 0.1);
  EXPECT_NEAR(gain_db(1000.0, 44100), 0.0, 0.1);
  EXPECT_NEAR(gain_db(1000.0, 8000), 0.0, 0.1);
  EXPECT_LT(gain_db(9000.0, 48000), -60.0);
  EXPECT_LT(gain_db(12000.0, 44100), -60.0);
}

TEST(ResampleTo16k, KeepsTheTimeAlignment) {
  // A click stays where it was: the filter delay is removed.
  std::vector<float> in(48000, 0.0f);
  // Half a second in, which is sample 8000 at 16 kHz.
  in[24000] = 1.0f;
  auto out = resample_capture_to_16k(in, 48000, 1);
  ASSERT_TRUE(out);
  auto peak = std::max_element(out->begin(), out->end()) - out->begin();
  EXPECT_NEAR(static_cast<double>(peak), 8000.0, 1.0);
}

TEST(StreamingResampler, MatchesOneShotAndExpectedLength) {
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 16000u}) {
    for (std::uint16_t channels : {1, 2}) {
      // About one and a half seconds plus 17 frames, so that the recording does not end on a round
      // boundary.
      std::size_t frames = rate * 3 / 2 + 17;
      auto in = test::sine(700.0, rate, frames, channels);
      auto state = create_streaming_resampler(rate, channels);
      ASSERT_TRUE(state);
      std::vector<float> out;
      // Counted in samples, so every chunk holds whole frames. The resampler refuses a chunk that
      // splits one.
      std::size_t chunk = 480 * channels;  // 10 ms at 48 kHz, uneven against the resampler's chunks
      for (std::size_t at = 0; at < in.size(); at += chunk) {
        std::span<const float> part(in.data() + at, std::min(chunk, in.size() - at));
        auto produced = push_streaming_resampler(*state, part);
        ASSERT_TRUE(produced);
        out.insert(out.end(), produced->begin(), produced->end());
      }
      // Finish takes over the state and returns what the pushes still held back; without it the
      // output would be too short.
      auto rest = finish_streaming_resampler(std::move(*state));
      ASSERT_TRUE(rest);
      out.insert(out.end(), rest->begin(), rest->end());

      // The streaming path mixes down to mono while the one-shot path keeps its channels, so the
      // reference needs mono input.
      auto mono = channels == 2 ? *stereo_to_mono(in) : in;
      auto one_shot = resample_capture_to_16k(mono, rate, 1);
      ASSERT_TRUE(one_shot);
      // Equal sizes are required before the loop below indexes both buffers.
      ASSERT_EQ(out.size(), one_shot->size()) << rate << " Hz";
      // The same rounding up as in the one-shot path: 72017 frames at 48 kHz are 24005.67 samples,
      // so 24006.
      EXPECT_EQ(out.size(), (static_cast<std::uint64_t>(frames) * 16000 + rate - 1) / rate);
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], (*one_shot)[i], 1e-5f) << rate << " @" << i;
    }
  }
}

// 900 frames are too few for a push to return anything. They are kept in the state, and finish
// converts them to exactly what the one-shot path gives.
TEST(StreamingResampler, ShortRecordingConvertsAtFinish) {
  auto state = create_streaming_resampler(48000, 1);
  ASSERT_TRUE(state);
  auto in = test::sine(440.0, 48000, 900);
  auto produced = push_streaming_resampler(*state, in);
  ASSERT_TRUE(produced);
  EXPECT_TRUE(produced->empty());
  EXPECT_FALSE(state->produced);
  auto rest = finish_streaming_resampler(std::move(*state));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, *resample_capture_to_16k(in, 48000, 1));

  // Finishing without any push is valid and gives no samples.
  auto empty = create_streaming_resampler(44100, 2);
  EXPECT_TRUE(finish_streaming_resampler(std::move(*empty))->empty());
}

// At 16 kHz nothing is resampled, so the output shows the down-mix alone: (1 + 2 + 3 + 4) / 4 =
// 2.5.
TEST(StreamingResampler, DownMixAndRefusedChunks) {
  auto four = create_streaming_resampler(16000, 4);
  EXPECT_EQ(*push_streaming_resampler(*four, std::vector<float>{1, 2, 3, 4}), std::vector<float>{2.5f});
  auto stereo = create_streaming_resampler(16000, 2);
  EXPECT_EQ(*push_streaming_resampler(*stereo, std::vector<float>{1, 2}), std::vector<float>{1.5f});
  auto bad = push_streaming_resampler(*stereo, std::vector<float>{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "interleaved sample buffer length must be divisible by channels");
  // The refused chunk must leave the state untouched, so both counters still show only the one
  // frame pushed before it.
  EXPECT_EQ(stereo->input_frames, 1u);
  EXPECT_EQ(stereo->output_frames, 1u);
  EXPECT_EQ(create_streaming_resampler(0, 1).error().message, "sample rate must be > 0");
  EXPECT_EQ(create_streaming_resampler(8000, 0).error().message, "channels must be > 0");
}

TEST(PcmBytes, LittleEndianFloatsIgnoringTheTail) {
  // Seven bytes hold one whole four-byte float; the three left over are ignored.
  std::vector<std::uint8_t> bytes{0x00, 0x00, 0x80, 0x3F, 0x01, 0x02, 0x03};
  EXPECT_EQ(pcm_bytes_to_f32_samples(bytes), std::vector<float>{1.0f});
  EXPECT_TRUE(pcm_bytes_to_f32_samples({}).empty());
}

}  // namespace
}  // namespace voxmerin
