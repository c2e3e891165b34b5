/*
 * Brings audio from a WAV file or from raw samples on a descriptor to 16 kHz floats. Both readers
 * check their input and then go through the one resampling function, which returns a copy that the
 * caller owns. Memory from sherpa-onnx is freed here, once its samples are copied.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "runner.hpp"
#include "voxmerin/common/result.hpp"
#include "sherpa_onnx_api.hpp"
#include "voxmerin/common/unique_fd.hpp"

namespace voxmerin {

Result<std::vector<float>, RunnerError> resample_runner_audio_to_16k(std::int32_t sample_rate,
                                                                     std::span<const float> samples) {
  constexpr std::int32_t kTarget = 16000;
  if (sample_rate == kTarget) return std::vector<float>(samples.begin(), samples.end());
  // The cutoff stays just below half of the lower rate, so that nothing folds back: 44100 Hz input
  // gives 0.495 * 16000 = 7920 Hz, and 8000 Hz input gives 3960 Hz.
  const float cutoff = 0.495f * static_cast<float>(std::min(sample_rate, kTarget));
  const SherpaOnnxLinearResampler* resampler = SherpaOnnxCreateLinearResampler(sample_rate, kTarget, cutoff, 6);
  if (resampler == nullptr) return Err(std::string("failed to create audio resampler"));
  std::vector<float> out;
  const SherpaOnnxResampleOut* resampled =
      SherpaOnnxLinearResamplerResample(resampler, samples.data(), static_cast<std::int32_t>(samples.size()), 1);
  // No output is not an error: the caller gets an empty vector.
  if (resampled != nullptr) {
    if (resampled->samples != nullptr && resampled->n > 0) {
      out.assign(resampled->samples, resampled->samples + resampled->n);
    }
    SherpaOnnxLinearResamplerResampleFree(resampled);
  }
  SherpaOnnxDestroyLinearResampler(resampler);
  return out;
}

Result<std::vector<float>, RunnerError> read_wav_input(const std::filesystem::path& path) {
  auto utf8 = runner_path_to_utf8(path);
  VOXMERIN_TRY(utf8);
  const SherpaOnnxWave* wave = SherpaOnnxReadWave(utf8->c_str());
  if (wave == nullptr) return Err(std::string("failed to read mono WAV"));
  std::span<const float> samples;
  if (wave->samples != nullptr && wave->num_samples > 0) {
    samples = std::span(wave->samples, static_cast<std::size_t>(wave->num_samples));
  }
  auto resampled = resample_runner_audio_to_16k(wave->sample_rate, samples);
  // The samples are only a view into the wave's memory, so it is freed after the resampling has
  // made its copy.
  SherpaOnnxFreeWave(wave);
  return resampled;
}

Result<std::vector<float>, RunnerError> read_raw_f32le_stdin(int stdin_fd, std::int32_t sample_rate) {
  auto bytes = read_to_end(stdin_fd);
  if (!bytes) return Err(fmt::format("failed to read raw audio stdin: {}", bytes.error()));
  // A sample takes 4 bytes: 8 bytes make two samples, while 10 leave a remainder of 2 and are
  // refused.
  if (bytes->size() % 4 != 0) return Err(std::string("raw f32le input length must be divisible by 4"));
  std::vector<float> samples(bytes->size() / 4);
  // Empty input skips the copy, since both pointers may then be null, which memcpy does not allow
  // even for zero bytes.
  if (!bytes->empty()) std::memcpy(samples.data(), bytes->data(), bytes->size());  // little-endian host
  *bytes = std::string();
  return resample_runner_audio_to_16k(sample_rate, samples);
}

}  // namespace voxmerin
