/*
 * Checks the WAV data URL made from microphone samples and the single level drawn from a list of
 * peaks. The WAV tests strip the prefix, decode the base64 and read header fields at fixed byte
 * offsets, so a change in the header's layout moves every later offset. The level tests compare
 * exact values, since the result is one of the readings and not a blend of two.
 */
#include "voxmerin/audio_input/microphone_test.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "voxmerin/common/base64.hpp"

namespace voxmerin {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte because the file is little-endian. Without the unsigned cast a byte
  // of 0x80 or more could be sign-extended and overwrite the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::string decoded_wav(const Result<std::string, std::string>& url) {
  EXPECT_TRUE(url) << (url ? "" : url.error());
  if (!url) return {};
  // With a start position of 0, rfind matches only at the beginning, so this is a prefix check.
  EXPECT_EQ(url->rfind(kWavDataUrlPrefix, 0), 0u);
  auto bytes = decode_strict_base64(std::string_view(*url).substr(kWavDataUrlPrefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST(MicrophoneTestWav, MonoSixteenKilohertzHeaderAndSamples) {
  const std::vector<float> samples = {0.0f, 0.5f, -1.0f};
  const std::string wav = decoded_wav(encode_microphone_test_wav(samples, 16000, 1));
  // 12 bytes of RIFF header, 8 + 40 of format chunk and 8 of data chunk header make 68; three
  // 4-byte floats add 12. The assertion also keeps the reads below inside the string.
  ASSERT_EQ(wav.size(), 68u + 12u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 40u);
  EXPECT_EQ(u16_at(wav, 20), 0xFFFE);
  EXPECT_EQ(u16_at(wav, 22), 1);
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 64000u);
  EXPECT_EQ(u16_at(wav, 32), 4);
  EXPECT_EQ(u16_at(wav, 34), 32);
  EXPECT_EQ(u16_at(wav, 36), 22);
  EXPECT_EQ(u16_at(wav, 38), 32);
  EXPECT_EQ(u32_at(wav, 40), 1u);
  // The length of 16 is passed because the text contains zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(wav.substr(44, 16), std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16));
  EXPECT_EQ(wav.substr(60, 4), "data");
  EXPECT_EQ(u32_at(wav, 64), 12u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Comparing through the bits shows that samples are stored as floats without scaling or
    // rounding.
    EXPECT_EQ(std::bit_cast<float>(u32_at(wav, 68 + 4 * i)), samples[i]);
  }
}

TEST(MicrophoneTestWav, ChannelsSetTheMaskAndTheRates) {
  const std::string stereo = decoded_wav(encode_microphone_test_wav(std::vector<float>(4, 0.25f), 48000, 2));
  EXPECT_EQ(u16_at(stereo, 22), 2);
  EXPECT_EQ(u32_at(stereo, 28), 384000u);
  EXPECT_EQ(u16_at(stereo, 32), 8);
  EXPECT_EQ(u32_at(stereo, 40), 3u);
  const std::string empty = decoded_wav(encode_microphone_test_wav({}, 16000, 1));
  EXPECT_EQ(empty.size(), 68u);
  EXPECT_EQ(u32_at(empty, 4), 60u);
  EXPECT_EQ(u32_at(empty, 64), 0u);
  // One mask bit is set per channel, so 18 channels give 2^18 - 1 = 0x3FFFF; 0 and 19 channels are
  // refused.
  EXPECT_EQ(u32_at(decoded_wav(encode_microphone_test_wav({}, 16000, 18)), 40), 0x3FFFFu);
  EXPECT_FALSE(encode_microphone_test_wav({}, 16000, 0));
  EXPECT_FALSE(encode_microphone_test_wav({}, 16000, 19));
}

TEST(MicrophoneTestSignalLevel, NinetyFifthPercentileOfTheReadings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> peaks;
    float expected;
  };
  std::vector<float> hundred;
  // Filled from largest to smallest, so the right answer depends on sorting: index ceil(95) - 1 =
  // 94 of the ascending values is 0.95.
  for (int i = 100; i >= 1; --i) hundred.push_back(static_cast<float>(i) / 100.0f);
  for (const Case& c : std::vector<Case>{{{}, 0.0f},
                                         {{0.3f}, 0.3f},
                                         {{0.0f, 0.0f, 0.0f}, 0.0f},
                                         {{0.9f, 0.1f}, 0.9f},
                                         {hundred, 0.95f},
                                         {{0.2f, nan, 0.4f, 0.1f}, nan},
                                         {std::vector<float>(20, 0.5f), 0.5f}}) {
    const float level = microphone_test_signal_level(c.peaks);
    // NaN is unequal even to itself, so it needs its own check. With four readings the index is
    // ceil(3.8) - 1 = 3, the last, which shows that NaN sorts above the numbers.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(level));
    } else {
      EXPECT_EQ(level, c.expected) << c.peaks.size() << " readings";
    }
  }
  // Twenty readings: index ceil(19) - 1 = 18, the second largest.
  std::vector<float> twenty;
  // Each value equals its sorted index, so the result names the index that was picked.
  for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<float>(i));
  EXPECT_EQ(microphone_test_signal_level(twenty), 18.0f);
}

}  // namespace
}  // namespace voxmerin
