/*
 * Runs a playback and a recording stream side by side through PulseAudio's blocking simple API,
 * one on a helper thread and one on the test's own. The recording starts first and lasts longer
 * than the tone, so the tone's delay needn't be known. The analysis then finds the tone by its
 * energy and measures its level and frequency there.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <thread>
#include <vector>

#include "voxmerin/testing/harness.hpp"

namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

pa_simple* open_stream(pa_stream_direction_t dir, const char* device, int* error) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr{};
  // The value -1 leaves a buffer setting to the server; only the recording fragment is set by
  // hand, to 320 samples or 1280 bytes.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = kRate / 50 * sizeof(float);  // 20 ms
  return pa_simple_new(nullptr, "voxmerin-smoke", dir, device, "smoke", &spec, nullptr, &attr, error);
}

// A 1 kHz tone played into the virtual microphone's feed comes back from the
// microphone with its level and pitch.
TEST(AudioSmoke, ToneThroughVirtualMicrophone) {
  VOXMERIN_NEED_ENV("PULSE_SERVER");
  int error = 0;
  pa_simple* rec = open_stream(PA_STREAM_RECORD, "voxmic", &error);
  ASSERT_NE(rec, nullptr) << pa_strerror(error);
  pa_simple* play = open_stream(PA_STREAM_PLAYBACK, "micfeed", &error);
  ASSERT_NE(play, nullptr) << pa_strerror(error);

  const double amplitude = 0.5;
  std::vector<float> tone(kRate);  // 1 s
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(amplitude * std::sin(2 * kPi * 1000.0 * i / kRate));
  }
  // Writing and reading both block, so they need separate threads. The local err keeps this thread
  // off the error variable that the read uses.
  std::thread player([&] {
    int err = 0;
    pa_simple_write(play, tone.data(), tone.size() * sizeof(float), &err);
    pa_simple_drain(play, &err);
  });

  std::vector<float> recorded(kRate * 2);  // 2 s covers the tone and the latency
  const int read_ok = pa_simple_read(rec, recorded.data(), recorded.size() * sizeof(float), &error);
  // The thread uses play and tone, so it must end before the stream is freed. The assertion on the
  // read waits until after the join, because returning with a joinable thread would terminate the
  // program.
  player.join();
  pa_simple_free(play);
  pa_simple_free(rec);
  ASSERT_EQ(read_ok, 0) << pa_strerror(error);

  // The loudest 0.5 s window holds the tone.
  const size_t window = kRate / 2;
  double best_rms = 0;
  size_t best_start = 0;
  // Windows of 8000 samples start 800 apart, the last at 24000.
  for (size_t start = 0; start + window <= recorded.size(); start += kRate / 20) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += recorded[i] * recorded[i];
    const double rms = std::sqrt(sum / window);
    if (rms > best_rms) best_rms = rms, best_start = start;
  }
  // A sine's RMS is its peak over the square root of 2, here about 0.354.
  EXPECT_NEAR(best_rms, amplitude / std::sqrt(2.0), 0.05);

  int crossings = 0;
  for (size_t i = best_start + 1; i < best_start + window; ++i) {
    if ((recorded[i - 1] < 0) != (recorded[i] < 0)) ++crossings;
  }
  // A sine changes sign twice per cycle: 1000 crossings in 0.5 s make 1000 Hz.
  const double frequency = crossings / 2.0 / (static_cast<double>(window) / kRate);
  EXPECT_NEAR(frequency, 1000.0, 20.0);
}

}  // namespace
