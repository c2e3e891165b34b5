#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runner.hpp"
#include "sherpa_onnx_api.hpp"

namespace voxmerin {

Result<std::vector<float>, RunnerError> resample_runner_audio_to_16k(std::int32_t sample_rate,
                                                                     std::span<const float> samples) {
  constexpr std::int32_t kTarget = 16000;
  if (sample_rate == kTarget) return std::vector<float>(samples.begin(), samples.end());
  const float cutoff = 0.495f * static_cast<float>(std::min(sample_rate, kTarget));
  const SherpaOnnxLinearResampler* resampler =
      SherpaOnnxCreateLinearResampler(sample_rate, kTarget, cutoff, 6);
  if (resampler == nullptr) return Err(std::string("failed to create audio resampler"));
  std::vector<float> out;
  const SherpaOnnxResampleOut* resampled = SherpaOnnxLinearResamplerResample(
      resampler, samples.data(), static_cast<std::int32_t>(samples.size()), 1);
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
  if (!utf8) return Err(std::move(utf8).error());
  const SherpaOnnxWave* wave = SherpaOnnxReadWave(utf8->c_str());
  if (wave == nullptr) return Err(std::string("failed to read mono WAV"));
  std::span<const float> samples;
  if (wave->samples != nullptr && wave->num_samples > 0) {
    samples = std::span(wave->samples, static_cast<std::size_t>(wave->num_samples));
  }
  auto resampled = resample_runner_audio_to_16k(wave->sample_rate, samples);
  SherpaOnnxFreeWave(wave);
  return resampled;
}

Result<std::vector<float>, RunnerError> read_raw_f32le_stdin(int stdin_fd, std::int32_t sample_rate) {
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  while (true) {
    if (bytes.size() - used < 65536) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 1 << 20));
    ssize_t n = ::read(stdin_fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("failed to read raw audio stdin: {}", io_error_from_errno(errno).message));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used % 4 != 0) return Err(std::string("raw f32le input length must be divisible by 4"));
  std::vector<float> samples(used / 4);
  if (used > 0) std::memcpy(samples.data(), bytes.data(), used);  // little-endian host
  bytes = {};
  return resample_runner_audio_to_16k(sample_rate, samples);
}

}  // namespace voxmerin
