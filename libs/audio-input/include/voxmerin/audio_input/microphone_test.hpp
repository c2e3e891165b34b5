#pragma once

// The pure parts of the settings page's microphone test: the one signal level
// of a test and its recording as a playable WAV data URL.
//
//   auto url = encode_microphone_test_wav(audio.samples, audio.sample_rate, audio.channels);
//   // "data:audio/wav;base64,UklGR..."

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

inline constexpr std::string_view kWavDataUrlPrefix = "data:audio/wav;base64,";
inline constexpr std::size_t kMicrophoneTestWavHeaderBytes = 68;

// The 95th percentile of the readings' peaks: the value at index
// ceil(n * 95 / 100) - 1 of the n values sorted ascending (a value that is
// not a number sorts last); 0 without readings.
float microphone_test_signal_level(std::vector<float> peaks);

// The recording as a RIFF WAVE file in the extensible format with 32-bit IEEE
// float samples (interleaved when there are several channels), base64
// encoded after kWavDataUrlPrefix. Fails for a recording the format cannot
// hold: no channel, more than 18 channels, or more than 4 GiB of data.
Result<std::string, std::string> encode_microphone_test_wav(std::span<const float> samples, std::uint32_t sample_rate,
                                                            std::uint16_t channels);

}  // namespace voxmerin
