// Conversion speed of the capture path.
//
//   build/bench/bench_audio
// x_realtime: seconds of audio converted per second of CPU on one core.
// cpu_share_pct: CPU time of the collector's work (level meter + live
// conversion) as a share of the audio's duration while recording.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/audio_input/level.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 10.0;

std::vector<float> stereo_speechlike(std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / kRate;
    auto v = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 220 * t) + 0.1 * std::sin(2 * 3.14159265 * 3100 * t));
    out[2 * i] = v;
    out[2 * i + 1] = 0.9f * v;
  }
  return out;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The live path: 10 ms chunks of 48 kHz stereo through the streaming resampler.
void BM_StreamingStereo48kTo16kMono(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  const std::size_t chunk = 480 * 2;
  for (auto _ : state) {
    auto resampler = voxmerin::create_streaming_resampler(kRate, 2);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      auto out = voxmerin::push_streaming_resampler(
          *resampler, std::span<const float>(input.data() + at, std::min(chunk, input.size() - at)));
      produced += out->size();
    }
    auto rest = voxmerin::finish_streaming_resampler(std::move(*resampler));
    produced += rest->size();
    benchmark::DoNotOptimize(produced);
  }
  report(state);
}
BENCHMARK(BM_StreamingStereo48kTo16kMono)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The one-shot path: down-mix, then resample the whole buffer.
void BM_OneShotStereo48kTo16kMono(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  for (auto _ : state) {
    auto mono = voxmerin::stereo_to_mono(input);
    auto out = voxmerin::resample_capture_to_16k(*mono, kRate, 1);
    benchmark::DoNotOptimize(out->data());
  }
  report(state);
}
BENCHMARK(BM_OneShotStereo48kTo16kMono)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Everything the collector thread does with a dictation's audio.
void BM_CollectorWorkStereo48k(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  const std::size_t chunk = 480 * 2;
  for (auto _ : state) {
    auto meter = voxmerin::new_level_meter(kRate, 2, voxmerin::kDefaultLevelCalibration);
    auto resampler = voxmerin::create_streaming_resampler(kRate, 2);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      std::span<const float> part(input.data() + at, std::min(chunk, input.size() - at));
      auto readings = voxmerin::meter_level_chunk(meter, part);
      produced += readings.size() + voxmerin::push_streaming_resampler(*resampler, part)->size();
    }
    produced += voxmerin::finish_streaming_resampler(std::move(*resampler))->size();
    benchmark::DoNotOptimize(produced);
  }
  report(state);
  state.counters["cpu_share_pct"] = benchmark::Counter(
      kSeconds / 100.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectorWorkStereo48k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
