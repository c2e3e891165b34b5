// The FFT resampler against a direct evaluation of the same filter, in every
// way the conversions feed it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "signals.hpp"
#include "voxmerin/audio_input/convert.hpp"
#include "voxmerin/audio_input/fft_resampler.hpp"

namespace voxmerin {
namespace {

constexpr std::uint32_t kOut = kRecognitionSampleRate;
constexpr double kTolerance = 1e-6;

Result<FftResampler, std::string> make(std::uint32_t rate, std::size_t channels) {
  return FftResampler::create(rate, kOut, kResamplerChunkFrames, kResamplerSubChunks, channels,
                              ResamplerWindow::BlackmanHarris2, ResamplerFixed::Both);
}

// Output frame j (delay removed) is the sum over input frames n of
// x[n] * g(t_j - n), t_j = (j + delay) * rate / 16000, where g is the
// resampler's low-pass as a function of continuous time: a windowed sinc of
// block_in + 1 taps (squared Blackman-Harris), cut off 7 / taps below the
// lower Nyquist rate, at unit gain at DC. Block sizes are read from the
// resampler (a chunk is kResamplerSubChunks blocks).
std::vector<double> direct(std::span<const float> mono, std::uint32_t rate, std::size_t frames_out) {
  auto resampler = make(rate, 1);
  EXPECT_TRUE(resampler);
  const std::size_t block_in = resampler->input_frames_next() / kResamplerSubChunks;
  const std::size_t block_out = resampler->output_frames_max() / kResamplerSubChunks;
  const std::uint64_t g = std::gcd(rate, kOut), in_unit = rate / g, out_unit = kOut / g;
  const double length = static_cast<double>(block_in);
  const double nyquist = 0.5 * std::min(rate, kOut) / static_cast<double>(rate);
  const double cutoff = nyquist - 7.0 / (length + 1.0);
  auto filter = [&](double t) {
    if (t < 0.0 || t > length) return 0.0;
    const double s = t - length / 2.0;
    const double sinc = s == 0.0 ? 2.0 * cutoff : std::sin(2.0 * test::kPi * cutoff * s) / (test::kPi * s);
    const double a = 2.0 * test::kPi * t / length;
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    return sinc * w * w;
  };
  double gain = 0.0;
  for (std::size_t i = 0; i <= block_in; ++i) gain += filter(static_cast<double>(i));
  // The filter at the out_unit fractional offsets an output frame can fall on.
  std::vector<std::vector<double>> phases(out_unit, std::vector<double>(block_in + 1));
  for (std::uint64_t p = 0; p < out_unit; ++p) {
    for (std::size_t m = 0; m <= block_in; ++m) {
      phases[p][m] = filter(static_cast<double>(m) + static_cast<double>(p) / static_cast<double>(out_unit)) / gain;
    }
  }
  std::vector<double> out(frames_out);
  for (std::size_t j = 0; j < frames_out; ++j) {
    const std::uint64_t scaled = (j + block_out / 2) * in_unit;
    const std::int64_t base = static_cast<std::int64_t>(scaled / out_unit);
    const auto& h = phases[scaled % out_unit];
    double acc = 0.0;
    for (std::size_t m = 0; m <= block_in; ++m) {
      const std::int64_t n = base - static_cast<std::int64_t>(m);
      if (n >= 0 && n < static_cast<std::int64_t>(mono.size())) acc += mono[static_cast<std::size_t>(n)] * h[m];
    }
    out[j] = acc;
  }
  return out;
}

std::size_t expected_frames(std::size_t frames, std::uint32_t rate) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(frames) * kOut + rate - 1) / rate);
}

// A tone plus noise, different in every channel.
std::vector<float> signal(std::size_t frames, std::size_t channels, std::uint32_t rate, std::uint32_t seed = 1) {
  std::vector<float> out(frames * channels);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      state = state * 1664525u + 1013904223u;
      double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
      double tone = std::sin(2.0 * test::kPi * (300.0 + 500.0 * c) * static_cast<double>(i) / rate);
      out[i * channels + c] = static_cast<float>(0.4 * tone + 0.4 * noise);
    }
  }
  return out;
}

std::vector<float> channel(std::span<const float> interleaved, std::size_t channels, std::size_t c) {
  std::vector<float> out(interleaved.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
  return out;
}

void expect_near_direct(std::span<const float> got, std::span<const float> mono, std::uint32_t rate,
                        const std::string& what) {
  auto want = direct(mono, rate, expected_frames(mono.size(), rate));
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], kTolerance) << what << " @" << i << " of " << got.size();
  }
}

std::size_t chunk_at(std::uint32_t rate) { return make(rate, 1)->input_frames_next(); }

TEST(FftResampler, OneShotMatchesTheDirectFilterAtEveryRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
    std::size_t frames;
  };
  const std::size_t chunk = chunk_at(48000);
  const Case cases[] = {
      {48000, 1, 12007}, {44100, 1, 11025},     {8000, 1, 3001},       {22050, 1, 5000}, {96000, 1, 20000},
      {32000, 1, 9999},  {11025, 1, 4000},      {24000, 1, 6001},      {12000, 1, 3333}, {192000, 1, 40000},
      {48000, 2, 7001},  {44100, 3, 5003},  // channels resampled independently
      {48000, 1, 1},     {48000, 1, 2},         {44100, 1, 1},         {8000, 1, 1},     {44100, 1, 7},  // tiny
      {48000, 1, chunk}, {48000, 1, chunk + 1}, {48000, 1, chunk - 1},  // one chunk, just over, just under
  };
  for (const auto& c : cases) {
    auto in = signal(c.frames, c.channels, c.rate);
    auto resampler = make(c.rate, c.channels);
    ASSERT_TRUE(resampler);
    auto out = resampler->process_all(in, c.frames);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), expected_frames(c.frames, c.rate) * c.channels);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      expect_near_direct(channel(*out, c.channels, ch), channel(in, c.channels, ch), c.rate,
                         std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", " +
                             std::to_string(c.frames) + " frames, channel " + std::to_string(ch));
    }
  }
}

// The live path: pushes of uneven sizes (never a multiple of the
// resampler's chunk), then the flush at finish, against the direct filter
// over the down-mixed input.
TEST(FftResampler, StreamingMatchesTheDirectFilterForOddPushes) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::vector<std::size_t> pushes;  // frames per push, cycled
  };
  const std::size_t chunk = chunk_at(48000);
  const Case cases[] = {
      {48000, 2, 24000, {480}},           {48000, 1, 9000, {1, 7, 1031, 1033, 2}},
      {44100, 2, 20000, {441, 3000}},     {8000, 1, 7000, {160, 999}},
      {48000, 1, chunk + 1, {chunk + 1}}, {48000, 1, 2 * chunk, {chunk}},  // one chunk and one frame; two whole chunks
      {96000, 4, 10000, {960, 17}},       {22050, 1, 6000, {5000}},
  };
  for (const auto& c : cases) {
    std::string what =
        std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", " + std::to_string(c.frames) + " frames";
    auto in = signal(c.frames, c.channels, c.rate, 7);
    auto state = create_streaming_resampler(c.rate, c.channels);
    ASSERT_TRUE(state);
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < c.frames; ++i) {
      std::size_t n = std::min(c.pushes[i % c.pushes.size()], c.frames - at);
      std::span<const float> part(in.data() + at * c.channels, n * c.channels);
      auto produced = push_streaming_resampler(*state, part);
      ASSERT_TRUE(produced) << what;
      out.insert(out.end(), produced->begin(), produced->end());
      at += n;
    }
    auto rest = finish_streaming_resampler(std::move(*state));
    ASSERT_TRUE(rest) << what;
    out.insert(out.end(), rest->begin(), rest->end());

    std::vector<float> mono(c.frames, 0.0f);
    for (std::size_t i = 0; i < c.frames; ++i) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c.channels; ++ch) sum += in[i * c.channels + ch];
      mono[i] = c.channels == 2 ? (in[2 * i] + in[2 * i + 1]) * 0.5f : sum / static_cast<float>(c.channels);
    }
    expect_near_direct(out, mono, c.rate, what);
  }
}

// What recognition needs of the conversion, tone by tone through the
// one-shot path: the band up to 7 kHz within 0.1 dB of unity, and nothing
// of a tone from 8 kHz up (the lower Nyquist rate) left in the output above
// -120 dB, wherever it would fold to.
TEST(FftResampler, KeepsTheVoiceBandFlatAndLetsNoAliasThrough) {
  for (std::uint32_t rate : {48000u, 44100u, 96000u, 22050u}) {
    auto resampler = make(rate, 1);
    ASSERT_TRUE(resampler);
    // One second of a unit tone; the middle 0.75 s of the output (a whole
    // number of periods of every tone on a 100 Hz grid).
    auto through = [&](double frequency) {
      auto out = resampler->process_all(test::sine(frequency, rate, rate, 1, 1.0), rate);
      EXPECT_TRUE(out);
      return std::vector<float>(out->begin() + 2000, out->begin() + 14000);
    };
    for (double f = 100.0; f <= 7000.0; f += 100.0) {
      EXPECT_NEAR(test::db(test::tone_amplitude(through(f), f, kOut)), 0.0, 0.1) << rate << " Hz, tone " << f;
    }
    for (double f = 8000.0; f < rate / 2.0; f += 250.0) {
      EXPECT_LT(test::db(test::rms(through(f)) / std::sqrt(0.5)), -120.0) << rate << " Hz, tone " << f;
    }
  }
}

// Chunk by chunk with partial chunks: the missing frames are silence, and
// the filter's memory carries over from one chunk to the next.
TEST(FftResampler, PartialChunksReadAsSilence) {
  auto resampler = make(44100, 1);
  ASSERT_TRUE(resampler);
  const std::size_t chunk = resampler->input_frames_next();
  auto in = signal(chunk * 2 + 100, 1, 44100, 3);
  std::vector<float> padded(in);
  padded.resize(chunk * 3, 0.0f);
  std::vector<float> out, buffer(resampler->output_frames_max());
  for (std::size_t at = 0; at < padded.size(); at += chunk) {
    std::size_t real = std::min(chunk, in.size() - std::min(in.size(), at));
    // The partial chunk passes only its real frames.
    auto written = resampler->process_chunk(std::span<const float>(in).subspan(std::min(at, in.size()), real),
                                            real == chunk ? std::nullopt : std::optional<std::size_t>(real), buffer);
    ASSERT_TRUE(written);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
  }
  const std::size_t delay = resampler->output_delay();
  auto want = direct(padded, 44100, out.size() - delay);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i + delay], want[i], kTolerance) << i;
}

TEST(FftResampler, RefusesBadSetupsAndBuffers) {
  auto bh = ResamplerWindow::BlackmanHarris2;
  auto both = ResamplerFixed::Both;
  EXPECT_EQ(FftResampler::create(0, kOut, 1024, 4, 1, bh, both).error(), "sample rates must be greater than zero");
  EXPECT_EQ(FftResampler::create(48000, 0, 1024, 4, 1, bh, both).error(), "sample rates must be greater than zero");
  EXPECT_EQ(FftResampler::create(48000, kOut, 1024, 4, 0, bh, both).error(), "channel count must be greater than zero");
  EXPECT_EQ(FftResampler::create(48000, kOut, 3, 4, 1, bh, both).error(),
            "chunk size must be at least the number of sub-chunks");
  EXPECT_EQ(FftResampler::create(16777259, kOut, 1024, 4, 1, bh, both).error(),
            "sample rate ratio needs too large an FFT");

  auto resampler = make(48000, 2);
  ASSERT_TRUE(resampler);
  const std::size_t in = resampler->input_frames_next() * 2, out = resampler->output_frames_max() * 2;
  std::vector<float> input(in), output(out);
  EXPECT_EQ(resampler->process_chunk(std::span<const float>(input).first(in - 1), std::nullopt, output).error(),
            "expected " + std::to_string(in) + " input samples, got " + std::to_string(in - 1));
  EXPECT_EQ(resampler->process_chunk(input, std::nullopt, std::span<float>(output).first(out - 1)).error(),
            "output buffer holds " + std::to_string(out - 1) + " samples, needs " + std::to_string(out));
  EXPECT_EQ(resampler->process_chunk(input, in / 2 + 1, output).error(), "partial chunk is longer than a chunk");
  EXPECT_EQ(resampler->process_all(std::span<const float>(input).first(3), 2).error(),
            "expected 4 input samples, got 3");
}

// Resamplers made and run on several threads at once, for rates that no
// other test uses (so that they also race to make the shared plans and
// filters), match the direct filter and each other.
TEST(FftResampler, ConcurrentResamplersShareTheirDesignSafely) {
  const std::uint32_t rates[] = {37800, 50000, 64000, 7350};
  std::vector<std::vector<float>> inputs;
  for (auto rate : rates) inputs.push_back(signal(rate / 5, 1, rate, rate));
  std::vector<std::vector<float>> outputs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outputs.size(); ++t) {
    threads.emplace_back([&, t] {
      auto resampler = make(rates[t % 4], 1);
      if (resampler) outputs[t] = *resampler->process_all(inputs[t % 4], inputs[t % 4].size());
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) {
    expect_near_direct(outputs[t], inputs[t], rates[t], std::to_string(rates[t]) + " Hz");
    EXPECT_EQ(outputs[t], outputs[t + 4]) << rates[t];
  }
}

}  // namespace
}  // namespace voxmerin
