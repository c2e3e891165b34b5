#include "voxmerin/audio_input/fft_resampler.hpp"
#include "voxmerin/common/result.hpp"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <mutex>
#include <numeric>

namespace voxmerin {
namespace {

// FFTW's planner is not thread-safe; execution on separate plans is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// An FFTW-aligned array of n values.
template <class T, T* (*Alloc)(std::size_t)>
struct FftwBuffer {
  T* p = nullptr;
  explicit FftwBuffer(std::size_t n) : p(Alloc(n)) {}
  FftwBuffer(FftwBuffer&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~FftwBuffer() {
    if (p) fftwf_free(p);
  }
};
using FloatBuffer = FftwBuffer<float, fftwf_alloc_real>;
using ComplexBuffer = FftwBuffer<fftwf_complex, fftwf_alloc_complex>;

// Squared four-term Blackman–Harris window over n points.
std::vector<double> blackman_harris2(std::size_t n) {
  std::vector<double> w(n);
  const double pi = 3.14159265358979323846;
  for (std::size_t i = 0; i < n; ++i) {
    double x = n > 1 ? 2.0 * pi * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    double v = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    w[i] = v * v;
  }
  return w;
}

}  // namespace

struct FftResampler::Impl {
  std::size_t channels = 1;
  std::size_t sub_chunks = 1;
  std::size_t block_in = 0;   // input frames per FFT block
  std::size_t block_out = 0;  // output frames per FFT block
  std::uint64_t rate_in = 0;
  std::uint64_t rate_out = 0;
  std::vector<std::complex<float>> filter;  // block_in + 1 bins, scaled by 1 / (2 * block_in)
  FloatBuffer time_in;
  ComplexBuffer spectrum_in;
  ComplexBuffer spectrum_out;
  FloatBuffer time_out;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  std::vector<std::vector<float>> overlap;  // per channel, block_out frames

  Impl(std::size_t bin, std::size_t bout)
      : time_in(2 * bin), spectrum_in(bin + 1), spectrum_out(bout + 1), time_out(2 * bout) {}

  ~Impl() {
    std::lock_guard g(planner_mutex());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }

  // One block of one channel: `in` holds block_in frames at stride `channels`
  // (missing frames read as zero), output block_out frames at stride.
  void block(const float* in, std::size_t real_frames, std::size_t channel, float* out) {
    for (std::size_t i = 0; i < block_in; ++i) time_in.p[i] = i < real_frames ? in[i * channels] : 0.0f;
    std::fill(time_in.p + block_in, time_in.p + 2 * block_in, 0.0f);
    fftwf_execute(forward);
    std::size_t common = std::min(block_in, block_out);
    for (std::size_t k = 0; k <= common; ++k) {
      std::complex<float> x(spectrum_in.p[k][0], spectrum_in.p[k][1]);
      auto y = x * filter[k];
      spectrum_out.p[k][0] = y.real();
      spectrum_out.p[k][1] = y.imag();
    }
    for (std::size_t k = common + 1; k <= block_out; ++k) spectrum_out.p[k][0] = spectrum_out.p[k][1] = 0.0f;
    // The last bin of the shorter spectrum is its Nyquist bin: real only.
    spectrum_out.p[common][1] = 0.0f;
    fftwf_execute(inverse);
    auto& ov = overlap[channel];
    for (std::size_t i = 0; i < block_out; ++i) {
      out[i * channels] = time_out.p[i] + ov[i];
      ov[i] = time_out.p[block_out + i];
    }
  }
};

FftResampler::FftResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

Result<FftResampler, std::string> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out,
                                                       std::size_t chunk_frames, std::size_t sub_chunks,
                                                       std::size_t channels, ResamplerWindow, ResamplerFixed) {
  if (rate_in == 0 || rate_out == 0) return Err(std::string("sample rates must be greater than zero"));
  if (channels == 0) return Err(std::string("channel count must be greater than zero"));
  if (sub_chunks == 0 || chunk_frames < sub_chunks) {
    return Err(std::string("chunk size must be at least the number of sub-chunks"));
  }
  std::uint64_t g = std::gcd(rate_in, rate_out);
  std::uint64_t in_unit = rate_in / g;
  std::uint64_t out_unit = rate_out / g;
  std::uint64_t target = chunk_frames / sub_chunks;
  std::uint64_t n = (target + in_unit - 1) / in_unit;
  if (n == 0) n = 1;
  if (n % 2 == 1) n += 1;
  if (in_unit * n > (1u << 24) || out_unit * n > (1u << 24)) {
    return Err(std::string("sample rate ratio needs too large an FFT"));
  }
  std::size_t block_in = static_cast<std::size_t>(in_unit * n);
  std::size_t block_out = static_cast<std::size_t>(out_unit * n);

  auto impl = std::make_unique<Impl>(block_in, block_out);
  if (!impl->time_in.p || !impl->spectrum_in.p || !impl->spectrum_out.p || !impl->time_out.p) {
    return Err(std::string("cannot allocate FFT buffers"));
  }
  impl->channels = channels;
  impl->sub_chunks = sub_chunks;
  impl->block_in = block_in;
  impl->block_out = block_out;
  impl->rate_in = rate_in;
  impl->rate_out = rate_out;
  impl->overlap.assign(channels, std::vector<float>(block_out, 0.0f));

  // Low-pass at the input rate: cut-off a little below the lower Nyquist
  // rate, so that the window's transition band ends before it.
  std::size_t taps = block_in + 1;
  double nyquist = 0.5 * static_cast<double>(std::min(rate_in, rate_out)) / static_cast<double>(rate_in);
  double cutoff = nyquist - 8.0 / static_cast<double>(taps);
  if (cutoff < 0.25 * nyquist) cutoff = 0.25 * nyquist;
  auto window = blackman_harris2(taps);
  std::vector<double> h(taps);
  const double pi = 3.14159265358979323846;
  double centre = static_cast<double>(taps - 1) / 2.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; ++i) {
    double t = static_cast<double>(i) - centre;
    double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * t) / (pi * t);
    h[i] = sinc * window[i];
    sum += h[i];
  }
  // Spectrum of the filter, normalised to unit gain at DC and scaled for the
  // unnormalised transforms (forward size 2 * block_in).
  std::size_t size = 2 * block_in;
  impl->filter.resize(block_in + 1);
  for (std::size_t k = 0; k <= block_in; ++k) {
    std::complex<double> acc = 0.0;
    for (std::size_t i = 0; i < taps; ++i) {
      double phase = -2.0 * pi * static_cast<double>(k) * static_cast<double>(i) / static_cast<double>(size);
      acc += h[i] * std::complex<double>(std::cos(phase), std::sin(phase));
    }
    impl->filter[k] = std::complex<float>(acc / (sum * static_cast<double>(size)));
  }
  {
    std::lock_guard lock(planner_mutex());
    impl->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(size), impl->time_in.p, impl->spectrum_in.p, FFTW_ESTIMATE);
    impl->inverse =
        fftwf_plan_dft_c2r_1d(static_cast<int>(2 * block_out), impl->spectrum_out.p, impl->time_out.p, FFTW_ESTIMATE);
  }
  if (!impl->forward || !impl->inverse) return Err(std::string("cannot plan the FFT"));
  return FftResampler(std::move(impl));
}

std::size_t FftResampler::channels() const { return impl_->channels; }
std::size_t FftResampler::input_frames_next() const { return impl_->block_in * impl_->sub_chunks; }
std::size_t FftResampler::output_frames_max() const { return impl_->block_out * impl_->sub_chunks; }
std::size_t FftResampler::output_delay() const { return impl_->block_out / 2; }

Result<std::size_t, std::string> FftResampler::process_chunk(std::span<const float> input,
                                                              std::optional<std::size_t> partial_len,
                                                              std::span<float> output) {
  auto& d = *impl_;
  std::size_t frames_in = input_frames_next();
  std::size_t real = partial_len.value_or(frames_in);
  if (real > frames_in) return Err(std::string("partial chunk is longer than a chunk"));
  if (input.size() < real * d.channels) {
    return Err("expected " + std::to_string(real * d.channels) + " input samples, got " +
               std::to_string(input.size()));
  }
  if (output.size() < output_frames_max() * d.channels) {
    return Err("output buffer holds " + std::to_string(output.size()) + " samples, needs " +
               std::to_string(output_frames_max() * d.channels));
  }
  for (std::size_t b = 0; b < d.sub_chunks; ++b) {
    std::size_t start = b * d.block_in;
    std::size_t available = real > start ? std::min(real - start, d.block_in) : 0;
    for (std::size_t c = 0; c < d.channels; ++c) {
      const float* in = input.data() + start * d.channels + c;
      float* out = output.data() + b * d.block_out * d.channels + c;
      d.block(available > 0 ? in : nullptr, available, c, out);
    }
  }
  return output_frames_max();
}

Result<std::vector<float>, std::string> FftResampler::process_all(std::span<const float> input, std::size_t frames) {
  auto& d = *impl_;
  if (input.size() < frames * d.channels) {
    return Err("expected " + std::to_string(frames * d.channels) + " input samples, got " +
               std::to_string(input.size()));
  }
  std::uint64_t expected = (static_cast<std::uint64_t>(frames) * d.rate_out + d.rate_in - 1) / d.rate_in;
  std::size_t delay = output_delay();
  std::size_t chunk_in = input_frames_next();
  std::size_t chunk_out = output_frames_max();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(expected) * d.channels);
  std::vector<float> buffer(chunk_out * d.channels);
  std::size_t skip = delay;
  std::size_t position = 0;
  while (out.size() < expected * d.channels) {
    std::size_t real = position < frames ? std::min(chunk_in, frames - position) : 0;
    auto written = process_chunk(input.subspan(std::min(position, frames) * d.channels),
                                 real == chunk_in ? std::nullopt : std::optional<std::size_t>(real), buffer);
    VOXMERIN_TRY(written);
    position += chunk_in;
    std::size_t drop = std::min(skip, *written);
    skip -= drop;
    out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(drop * d.channels),
               buffer.begin() + static_cast<std::ptrdiff_t>(*written * d.channels));
  }
  out.resize(static_cast<std::size_t>(expected) * d.channels);
  return out;
}

}  // namespace voxmerin
