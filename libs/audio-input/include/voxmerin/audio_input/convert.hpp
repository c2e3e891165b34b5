/*
 * Brings captured audio to the recognition rate in two ways: one call for a buffer held whole, or
 * a create, push and finish sequence for audio that arrives in pieces. The state from create is
 * passed by reference to push, which updates it, and is moved into finish, so it must not be
 * pushed to afterwards.
 */
#pragma once

// Conversions to mono 16 kHz: down-mix, one-shot resampling and the
// streaming resampler a recording's collector applies chunk by chunk.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/audio_input/fft_resampler.hpp"

namespace voxmerin {

inline constexpr std::uint32_t kRecognitionSampleRate = 16000;
// A minimum request, not the final chunk size: 1024 / 4 asks for blocks of at least 256 input
// frames, but from 48 kHz FftResampler settles on 612, making a chunk 2448.
inline constexpr std::size_t kResamplerChunkFrames = 1024;
inline constexpr std::size_t kResamplerSubChunks = 4;

struct StreamingResampler {
  std::vector<float> pending;
  std::optional<FftResampler> resampler;
  std::uint64_t delay_remaining = 0;
  std::uint64_t input_frames = 0;
  std::uint64_t output_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool produced = false;
};

AudioInputResult<std::vector<float>> stereo_to_mono(std::span<const float> samples);
AudioInputResult<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t sample_rate,
                                                             std::uint16_t channels);
AudioInputResult<StreamingResampler> create_streaming_resampler(std::uint32_t sample_rate, std::uint16_t channels);
AudioInputResult<std::vector<float>> push_streaming_resampler(StreamingResampler& state, std::span<const float> chunk);
AudioInputResult<std::vector<float>> finish_streaming_resampler(StreamingResampler&& consumed);
AudioInputResult<std::vector<float>> resample_one_chunk(FftResampler& resampler, std::span<const float> input,
                                                        std::size_t frames, std::optional<std::size_t> partial_len);
std::vector<float> pcm_bytes_to_f32_samples(std::span<const std::uint8_t> bytes);

}  // namespace voxmerin
