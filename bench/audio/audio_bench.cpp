// Conversion speed of the capture path, next to libsoxr (HQ) as the peer.
//
//   build/bench/bench_audio --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// x_realtime: seconds of audio converted per second of CPU on one core.
// cpu_share_pct: CPU time of the collector's work (level meter + live
// conversion) as a share of the audio's duration while recording.
// BM_StreamingVsSoxrHQ runs ours and libsoxr back to back on the same 10 ms
// chunks in every iteration (each timed by its own thread CPU clock) and
// reports both rates and ratio_vs_peer = ours / libsoxr.
// BM_PassAndStopBand feeds tones through both: in the voice band it reports
// the gain at 6 and 7 kHz and the one furthest from 0 dB up to 7 kHz; from
// 8 kHz (and from 8.5 kHz) to 24 kHz the loudest output, every alias and the
// noise of the arithmetic included, in dB (lower is better).

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/audio_input/level.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 10.0;
constexpr std::size_t kChunkFrames = 480;  // 10 ms at 48 kHz
constexpr double kPi = 3.14159265358979323846;

std::vector<float> stereo_speechlike(std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / kRate;
    auto v = static_cast<float>(0.3 * std::sin(2 * kPi * 220 * t) + 0.1 * std::sin(2 * kPi * 3100 * t));
    out[2 * i] = v;
    out[2 * i + 1] = 0.9f * v;
  }
  return out;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Ours: the streaming resampler over interleaved stereo 10 ms chunks (it
// down-mixes itself). Returns the 16 kHz frames produced.
std::size_t run_ours(std::span<const float> stereo) {
  auto resampler = voxmerin::create_streaming_resampler(kRate, 2);
  std::size_t produced = 0;
  const std::size_t chunk = kChunkFrames * 2;
  for (std::size_t at = 0; at < stereo.size(); at += chunk) {
    auto out = voxmerin::push_streaming_resampler(
        *resampler, std::span<const float>(stereo.data() + at, std::min(chunk, stereo.size() - at)));
    produced += out->size();
  }
  produced += voxmerin::finish_streaming_resampler(std::move(*resampler))->size();
  return produced;
}

// The peer: libsoxr HQ, float32 in and out, fed the same chunks down-mixed
// the same way ((left + right) * 0.5) into a reused buffer, then flushed.
struct Soxr {
  soxr_t s = nullptr;
  explicit Soxr(double rate_in) {
    soxr_error_t error = nullptr;
    auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    auto quality = soxr_quality_spec(SOXR_HQ, 0);
    auto runtime = soxr_runtime_spec(1);
    s = soxr_create(rate_in, voxmerin::kRecognitionSampleRate, 1, &error, &io, &quality, &runtime);
    if (error) throw std::runtime_error(error);
  }
  ~Soxr() { soxr_delete(s); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;

  // Feeds `mono` (all of it) and appends what comes out; null flushes.
  void process(const float* mono, std::size_t frames, std::vector<float>& out) {
    float buffer[1024];
    std::size_t used = 0;
    do {
      std::size_t idone = 0, odone = 0;
      soxr_process(s, mono ? mono + used : nullptr, frames - used, &idone, buffer, std::size(buffer), &odone);
      used += idone;
      out.insert(out.end(), buffer, buffer + odone);
      if (!mono && odone == 0) return;
    } while (used < frames || !mono);
  }
};

// The peer's buffers, made once per benchmark: the down-mixed chunk and the
// whole output.
struct SoxrBuffers {
  std::vector<float> mono = std::vector<float>(kChunkFrames);
  std::vector<float> out;
  SoxrBuffers() { out.reserve(static_cast<std::size_t>(kSeconds * voxmerin::kRecognitionSampleRate) + 1024); }
};

std::size_t run_soxr(std::span<const float> stereo, SoxrBuffers& buffers) {
  Soxr soxr(kRate);
  buffers.out.clear();
  const std::size_t chunk = kChunkFrames * 2;
  for (std::size_t at = 0; at < stereo.size(); at += chunk) {
    std::size_t frames = std::min(chunk, stereo.size() - at) / 2;
    for (std::size_t i = 0; i < frames; ++i) {
      buffers.mono[i] = (stereo[at + 2 * i] + stereo[at + 2 * i + 1]) * 0.5f;
    }
    soxr.process(buffers.mono.data(), frames, buffers.out);
  }
  soxr.process(nullptr, 0, buffers.out);
  return buffers.out.size();
}

// The live path: 10 ms chunks of 48 kHz stereo through the streaming resampler.
void BM_StreamingStereo48kTo16kMono(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  for (auto _ : state) benchmark::DoNotOptimize(run_ours(input));
  report(state);
}
BENCHMARK(BM_StreamingStereo48kTo16kMono)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The peer alone on the same chunks.
void BM_SoxrHQStreamingStereo48kTo16kMono(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  SoxrBuffers buffers;
  for (auto _ : state) benchmark::DoNotOptimize(run_soxr(input, buffers));
  report(state);
}
BENCHMARK(BM_SoxrHQStreamingStereo48kTo16kMono)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Both in the same iteration, so that the load of a shared machine falls on
// both alike.
void BM_StreamingVsSoxrHQ(benchmark::State& state) {
  auto input = stereo_speechlike(static_cast<std::size_t>(kSeconds * kRate));
  SoxrBuffers buffers;
  double ours = 0.0, peer = 0.0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    benchmark::DoNotOptimize(run_ours(input));
    double t1 = thread_cpu_seconds();
    benchmark::DoNotOptimize(run_soxr(input, buffers));
    double t2 = thread_cpu_seconds();
    ours += t1 - t0;
    peer += t2 - t1;
  }
  double audio = kSeconds * static_cast<double>(state.iterations());
  state.counters["ours_x_realtime"] = audio / ours;
  state.counters["soxr_hq_x_realtime"] = audio / peer;
  state.counters["ratio_vs_peer"] = peer / ours;
}
BENCHMARK(BM_StreamingVsSoxrHQ)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Gain in dB of a tone at `frequency` (48 kHz input) through `resample`,
// measured on the output away from the edges: `at` is the output's
// amplitude at the tone's own frequency (the pass band), `all` its whole
// RMS level (in the stop band: every alias and the arithmetic's noise).
struct ToneGain {
  double at;
  double all;
};

ToneGain tone_gain(double frequency, const std::function<std::vector<float>(const std::vector<float>&)>& resample) {
  std::vector<float> in(kRate);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<float>(std::sin(2.0 * kPi * frequency * static_cast<double>(i) / kRate));
  }
  auto out = resample(in);
  // 0.75 s: a whole number of periods of every tone on a 100 Hz grid.
  const std::size_t from = 2000, to = 14000;
  const double w = 2.0 * kPi * frequency / voxmerin::kRecognitionSampleRate;
  double sum = 0.0, re = 0.0, im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double v = out[i];
    sum += v * v;
    re += v * std::cos(w * static_cast<double>(i));
    im += v * std::sin(w * static_cast<double>(i));
  }
  const double n = static_cast<double>(to - from);
  const double amplitude = 2.0 * std::sqrt(re * re + im * im) / n;
  const double rms = std::sqrt(sum / n);
  return {20.0 * std::log10(std::max(amplitude, 1e-30)), 20.0 * std::log10(std::max(rms, 1e-30) / std::sqrt(0.5))};
}

// The voice band beside the stop band, for ours and the peer: the gain at
// 6 and 7 kHz, the gain furthest from 0 dB from 100 Hz to 7 kHz, and the
// loudest output of a tone from 8 kHz (and from 8.5 kHz) up to 24 kHz.
void BM_PassAndStopBand(benchmark::State& state) {
  auto ours = [](const std::vector<float>& in) { return *voxmerin::resample_capture_to_16k(in, kRate, 1); };
  auto peer = [](const std::vector<float>& in) {
    std::vector<float> out;
    Soxr soxr(kRate);
    soxr.process(in.data(), in.size(), out);
    soxr.process(nullptr, 0, out);
    return out;
  };
  struct Band {
    double at_6k = 0.0, at_7k = 0.0, pass_worst = 0.0, alias_from_8k = -1e9, alias_from_8k5 = -1e9;
  };
  auto measure = [](const auto& resample) {
    Band band;
    for (double f = 100.0; f <= 7000.0; f += 100.0) {
      const double gain = tone_gain(f, resample).at;
      if (std::abs(gain) > std::abs(band.pass_worst)) band.pass_worst = gain;
      if (f == 6000.0) band.at_6k = gain;
      if (f == 7000.0) band.at_7k = gain;
    }
    for (double f = 8000.0; f < 24000.0; f += 125.0) {
      const double level = tone_gain(f, resample).all;
      band.alias_from_8k = std::max(band.alias_from_8k, level);
      if (f >= 8500.0) band.alias_from_8k5 = std::max(band.alias_from_8k5, level);
    }
    return band;
  };
  Band a, b;
  for (auto _ : state) {
    a = measure(ours);
    b = measure(peer);
  }
  const std::pair<const char*, const Band*> both[] = {{"ours", &a}, {"soxr_hq", &b}};
  for (const auto& [name, band] : both) {
    const std::string prefix(name);
    state.counters[prefix + "_db_at_6k"] = band->at_6k;
    state.counters[prefix + "_db_at_7k"] = band->at_7k;
    state.counters[prefix + "_pass_worst_db_to_7k"] = band->pass_worst;
    state.counters[prefix + "_alias_db_from_8k"] = band->alias_from_8k;
    state.counters[prefix + "_alias_db_from_8k5"] = band->alias_from_8k5;
  }
}
BENCHMARK(BM_PassAndStopBand)->Unit(benchmark::kMillisecond)->Iterations(1);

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
  const std::size_t chunk = kChunkFrames * 2;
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
  state.counters["cpu_share_pct"] = benchmark::Counter(kSeconds / 100.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectorWorkStereo48k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
