/*
 * Picks a typical high level out of a list of peaks, and packs float samples into a WAV file that
 * is returned as base64 text behind a data URL prefix. The two functions share no state. The
 * encoder refuses input whose sizes would not fit the header's 32-bit fields before it builds
 * anything, then writes the header, the samples and, last, the two lengths.
 */
#include "voxmerin/audio_input/microphone_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "voxmerin/common/base64.hpp"

namespace voxmerin {

namespace {

constexpr std::uint32_t kMaxWavChannels = 18;

void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

float microphone_test_signal_level(std::vector<float> peaks) {
  if (peaks.empty()) return 0.0f;
  // NaN sorts after every number, which gives std::sort the strict ordering it requires; a plain a
  // < b would break that as soon as one NaN is present.
  std::sort(peaks.begin(), peaks.end(), [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  const std::size_t n = peaks.size();
  // Rounds the 95% rank up, then makes it zero-based: 20 peaks give (1900 + 99) / 100 - 1 = 18,
  // the second largest, so one lone spike does not set the level. A single peak gives index 0.
  const std::size_t index = (n * 95 + 99) / 100 - 1;
  return peaks[index];
}

Result<std::string, std::string> encode_microphone_test_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                                            std::uint16_t channels) {
  if (channels == 0 || channels > kMaxWavChannels) {
    return Err(fmt::format("a WAV file cannot hold {} channels", channels));
  }
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 4;
  const std::uint64_t bytes_per_second = static_cast<std::uint64_t>(sample_rate) * channels * 4;
  // The RIFF length field leaves out the first 8 bytes of the file, hence the - 8.
  if (data_bytes + kMicrophoneTestWavHeaderBytes - 8 > std::numeric_limits<std::uint32_t>::max() ||
      bytes_per_second > std::numeric_limits<std::uint32_t>::max()) {
    return Err(std::string("the recording is too long for a WAV file"));
  }
  std::string wav(kMicrophoneTestWavHeaderBytes, '\0');
  std::memcpy(wav.data(), "RIFF", 4);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  put_u32(wav, 16, 40);
  put_u16(wav, 20, 0xFFFE);
  put_u16(wav, 22, channels);
  put_u32(wav, 24, sample_rate);
  put_u32(wav, 28, static_cast<std::uint32_t>(bytes_per_second));
  put_u16(wav, 32, static_cast<std::uint16_t>(channels * 4));
  put_u16(wav, 34, 32);
  put_u16(wav, 36, 22);
  put_u16(wav, 38, 32);
  // Sets one bit per channel from the lowest up: 2 channels give 0x3. The channel check above
  // keeps the shift below 32.
  put_u32(wav, 40, (1u << channels) - 1u);
  static constexpr unsigned char kIeeeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  std::memcpy(wav.data() + 44, kIeeeFloat, sizeof kIeeeFloat);
  std::memcpy(wav.data() + 60, "data", 4);
  wav.reserve(wav.size() + data_bytes);
  for (float sample : samples) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(sample);
    // Shifting the bits out puts the low byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  put_u32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
  put_u32(wav, 64, static_cast<std::uint32_t>(data_bytes));
  return std::string(kWavDataUrlPrefix) + encode_base64(wav);
}

}  // namespace voxmerin
