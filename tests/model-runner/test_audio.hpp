/*
 * Builds mono float signals in memory and turns them into files or raw bytes. The append functions
 * add to the end of the caller's vector, so a signal is composed by calling them in playing order,
 * with one rate throughout. That same rate must go to write_wav, as the samples don't carry it.
 */
#pragma once

// Synthetic audio for the runner tests: the tone-burst words of the generated
// test transducer, a buzz the Silero VAD takes for speech, and WAV/PCM files.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace voxmerin::testing {

inline void append_silence(std::vector<float>& out, double seconds, int rate = 16000) {
  // The cast drops any fraction of a sample: 0.2 s at 16000 Hz gives 3200 zeros.
  out.insert(out.end(), static_cast<std::size_t>(seconds * rate), 0.0f);
}

inline void append_tone(std::vector<float>& out, double hz, double seconds, int rate = 16000, double amplitude = 0.5) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < n; ++i) {
    // The index restarts with each call, so every tone begins at phase zero, whatever is already
    // in the vector.
    out.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
}

// A 130 Hz sawtooth.
inline void append_buzz(std::vector<float>& out, double seconds, int rate = 16000) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < n; ++i) {
    // Position within the cycle, from 0 up to 1. At 16000 Hz, sample 100 has phase 0.8125 and
    // becomes 0.3125.
    const double phase = std::fmod(130.0 * i / rate, 1.0);
    out.push_back(static_cast<float>(0.5 * (2 * phase - 1)));
  }
}

// 1200, 2000 and 3200 Hz bursts, which the test transducer reads as "привет мир".
inline std::vector<float> privet_mir(int rate = 16000) {
  std::vector<float> s;
  append_silence(s, 0.2, rate);
  // With the leading silence this makes 2 s, 32000 samples at the default rate. The rate must stay
  // above 6400 Hz for the 3200 Hz burst.
  for (double hz : {1200.0, 2000.0, 3200.0}) {
    append_tone(s, hz, 0.4, rate);
    append_silence(s, 0.2, rate);
  }
  return s;
}

// Callers name T explicitly because it sets the field's width: a plain 1 would go out as a
// four-byte int.
template <class T>
void put_le(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Mono 16-bit PCM WAV.
inline void write_wav(const std::string& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header, then the samples.
  put_le<std::uint32_t>(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_le<std::uint32_t>(out, 16);
  put_le<std::uint16_t>(out, 1);
  put_le<std::uint16_t>(out, 1);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(rate));
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(rate * 2));
  put_le<std::uint16_t>(out, 2);
  put_le<std::uint16_t>(out, 16);
  out.write("data", 4);
  put_le<std::uint32_t>(out, data_bytes);
  // Samples must lie within -1 to 1, since nothing clamps them; 0.5 becomes 16384.
  for (float s : samples) put_le<std::int16_t>(out, static_cast<std::int16_t>(std::lround(s * 32767)));
}

// Headerless little-endian f32.
inline void write_pcm(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

inline std::string as_bytes(const std::vector<float>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

}  // namespace voxmerin::testing
