#pragma once

// Signal helpers for the audio tests.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace voxmerin::test {

inline constexpr double kPi = 3.14159265358979323846;

// Interleaved sine: the same tone in every channel.
inline std::vector<float> sine(double frequency, double rate, std::size_t frames, std::size_t channels = 1,
                               double amplitude = 0.5) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * static_cast<double>(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

inline double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Frequency from rising zero crossings over the span.
inline double zero_crossing_frequency(std::span<const float> x, double rate) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

// Amplitude of one frequency (Goertzel over the span, Hann-free: use whole periods).
inline double tone_amplitude(std::span<const float> x, double frequency, double rate) {
  double w = 2.0 * kPi * frequency / rate;
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    re += x[i] * std::cos(w * static_cast<double>(i));
    im -= x[i] * std::sin(w * static_cast<double>(i));
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

// The frequency in [low, high] (searched in `step` Hz steps) with the largest
// amplitude. Unlike zero crossings it stays put when the recorded tone has a
// dropout or a phase jump (a player that underran on a loaded machine).
inline double dominant_frequency(std::span<const float> x, double rate, double low, double high, double step) {
  double best = low, best_amplitude = -1.0;
  for (double f = low; f <= high; f += step) {
    const double a = tone_amplitude(x, f, rate);
    if (a > best_amplitude) best_amplitude = a, best = f;
  }
  return best;
}

}  // namespace voxmerin::test
