#include "voxmerin/audio_input/fft_resampler.hpp"
#include "voxmerin/common/result.hpp"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

namespace voxmerin {
namespace {

// FFTW's planner is not thread-safe; execution is, also of one plan from
// several threads on different arrays.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// An FFTW-aligned array of n values, zero-filled.
template <class T, T* (*Alloc)(std::size_t), void (*Free)(void*)>
struct FftwBuffer {
  T* p = nullptr;
  explicit FftwBuffer(std::size_t n) : p(Alloc(n)) {
    if (p) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
  }
  FftwBuffer(FftwBuffer&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
  ~FftwBuffer() {
    if (p) Free(p);
  }
};
using FloatBuffer = FftwBuffer<float, fftwf_alloc_real, fftwf_free>;
using ComplexBuffer = FftwBuffer<fftwf_complex, fftwf_alloc_complex, fftwf_free>;
using DoubleBuffer = FftwBuffer<double, fftw_alloc_real, fftw_free>;
using DoubleComplexBuffer = FftwBuffer<fftw_complex, fftw_alloc_complex, fftw_free>;

using Complex = std::complex<float>;
using Spectrum = std::vector<Complex>;

constexpr double kPi = 3.14159265358979323846;

// Squared four-term Blackman–Harris window over n points.
std::vector<double> blackman_harris2(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    double x = n > 1 ? 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    double v = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    w[i] = v * v;
  }
  return w;
}

// The smallest power of two, or three times one, that is >= n (and even):
// the half-size complex transforms of such multiples of the rate units are
// the ones FFTW runs fast without measuring.
std::uint64_t fast_size_at_least(std::uint64_t n) {
  std::uint64_t p = 2;
  while (p < n) p *= 2;
  std::uint64_t t = 6;
  while (t < n) t *= 2;
  return std::min(p, t);
}

// e^(sign * 2πi * k / n) for k < count.
Spectrum twiddles(std::size_t n, std::size_t count, double sign) {
  Spectrum t(count);
  for (std::size_t k = 0; k < count; ++k) {
    double a = sign * 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
    t[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  return t;
}

// The anti-aliasing filter keeps the band up to kPassBand of the lower
// Nyquist rate flat and has fallen to its window's side lobes at the lower
// Nyquist rate itself, so that nothing above it folds back into the output.
// A windowed sinc of T taps under a squared Blackman–Harris window is within
// 0.01 dB of unity from 4.5 / T below its cut-off down, and at its window's
// side lobes (below -140 dB) from 6.75 / T above it up: the cut-off lies
// kStopWidths / T below the lower Nyquist rate, and a filter has at least
// the taps that put the pass band's edge kTransitionWidths / T below it.
constexpr double kPassBand = 0.875;
constexpr double kStopWidths = 7.0;
constexpr double kTransitionWidths = 12.0;

// The lower Nyquist rate in cycles per input frame.
double lower_nyquist(std::uint64_t rate_in, std::uint64_t rate_out) {
  return 0.5 * static_cast<double>(std::min(rate_in, rate_out)) / static_cast<double>(rate_in);
}

// The spectrum of the anti-aliasing filter on the first `bins` bins of an
// fft_in-point transform, normalised to unit gain at DC and scaled by
// 1 / fft_in for the unnormalised transforms. The filter is a low-pass at the
// input rate of block_in + 1 taps, windowed by a squared Blackman–Harris.
// Called with the planner locked.
std::optional<Spectrum> design_filter(std::uint64_t rate_in, std::uint64_t rate_out, std::size_t block_in,
                                      std::size_t fft_in, std::size_t bins) {
  std::size_t taps = block_in + 1;
  double cutoff = lower_nyquist(rate_in, rate_out) - kStopWidths / static_cast<double>(taps);
  auto window = blackman_harris2(taps);
  DoubleBuffer h(fft_in);
  DoubleComplexBuffer spectrum(fft_in / 2 + 1);
  if (!h.p || !spectrum.p) return std::nullopt;
  double centre = static_cast<double>(taps - 1) / 2.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; ++i) {
    double t = static_cast<double>(i) - centre;
    double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * t) / (kPi * t);
    h.p[i] = sinc * window[i];
    sum += h.p[i];
  }
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(fft_in), h.p, spectrum.p, FFTW_ESTIMATE);
  if (!plan) return std::nullopt;
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  double scale = 1.0 / (sum * static_cast<double>(fft_in));
  Spectrum filter(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    filter[k] = Complex(static_cast<float>(spectrum.p[k][0] * scale), static_cast<float>(spectrum.p[k][1] * scale));
  }
  return filter;
}

// What every resampler of one rate pair and chunk size shares: the filter's
// spectrum and the two transforms. The real transforms (fft_in points
// forward, fft_out points back) are each done as a complex transform of half
// the size over the even and odd samples, which FFTW plans well without
// measuring, plus one pass that splits or joins the two halves.
struct Design {
  Spectrum filter;               // `bins` bins
  Spectrum forward_twiddles;     // e^(-2πik / fft_in), k < bins
  Spectrum inverse_twiddles;     // i * e^(2πik / fft_out), k < fft_out / 2
  fftwf_plan forward = nullptr;  // complex, fft_in / 2 points, keeps its input
  fftwf_plan inverse = nullptr;  // complex backward, fft_out / 2 points

  Design() = default;
  Design(const Design&) = delete;
  Design& operator=(const Design&) = delete;
  ~Design() {
    std::lock_guard lock(planner_mutex());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
};

// Called with the planner locked (a design made here is freed only outside
// it). The plans are made on FFTW-allocated arrays; they run on any other
// such arrays of their size.
std::shared_ptr<const Design> make_design(std::uint64_t rate_in, std::uint64_t rate_out, std::size_t block_in,
                                          std::size_t fft_in, std::size_t fft_out, std::size_t bins) {
  auto filter = design_filter(rate_in, rate_out, block_in, fft_in, bins);
  ComplexBuffer in(fft_in / 2), spectrum(fft_in / 2), joined(fft_out / 2), out(fft_out / 2);
  if (!filter || !in.p || !spectrum.p || !joined.p || !out.p) return nullptr;
  auto forward_twiddles = twiddles(fft_in, bins, -1.0);
  auto inverse_twiddles = twiddles(fft_out, fft_out / 2, 1.0);
  for (auto& t : inverse_twiddles) t = Complex(-t.imag(), t.real());
  fftwf_plan forward = fftwf_plan_dft_1d(static_cast<int>(fft_in / 2), in.p, spectrum.p, FFTW_FORWARD,
                                         FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  fftwf_plan inverse = fftwf_plan_dft_1d(static_cast<int>(fft_out / 2), joined.p, out.p, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (!forward || !inverse) {
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    return nullptr;
  }
  auto design = std::make_shared<Design>();
  design->forward = forward;
  design->inverse = inverse;
  design->filter = std::move(*filter);
  design->forward_twiddles = std::move(forward_twiddles);
  design->inverse_twiddles = std::move(inverse_twiddles);
  return design;
}

// Designs up to this transform size are made once per process and kept for
// its life (never freed, so that no resampler outlives its plans); larger
// ones (unusual rate ratios) are made for the one resampler.
constexpr std::size_t kSharedLimit = 1 << 16;

std::shared_ptr<const Design> design_for(std::uint64_t rate_in, std::uint64_t rate_out, std::size_t block_in,
                                         std::size_t fft_in, std::size_t fft_out, std::size_t bins) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::size_t, std::size_t>;
  static auto* cache = new std::map<Key, std::shared_ptr<const Design>>();
  std::lock_guard lock(planner_mutex());
  if (std::max(fft_in, fft_out) > kSharedLimit) return make_design(rate_in, rate_out, block_in, fft_in, fft_out, bins);
  Key key{rate_in, rate_out, block_in, fft_in};
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto design = make_design(rate_in, rate_out, block_in, fft_in, fft_out, bins);
  if (design) cache->emplace(key, design);
  return design;
}

using In = const Complex* __restrict;
using Out = Complex* __restrict;

// Bins 0 .. bins - 1 of the real transform from Z, the complex transform of
// half_in points over the even (real) and odd (imaginary) samples, each
// multiplied by the filter h: X[k] = (Z[k] + conj Z[-k]) / 2 -
// i w^k (Z[k] - conj Z[-k]) / 2, w = e^(-2πi / (2 half_in)), indices modulo
// half_in.
[[gnu::always_inline]] inline void split_and_filter_body(In z, std::size_t half_in, In w, In h, Out y,
                                                         std::size_t bins) {
  auto bin = [&](std::size_t k, Complex a, Complex b) {
    Complex even = a + b, odd = a - b;
    Complex rotated(odd.real() * w[k].real() - odd.imag() * w[k].imag(),
                    odd.real() * w[k].imag() + odd.imag() * w[k].real());
    // X = (even - i * rotated) / 2, then times the filter.
    Complex x(0.5f * (even.real() + rotated.imag()), 0.5f * (even.imag() - rotated.real()));
    y[k] = Complex(x.real() * h[k].real() - x.imag() * h[k].imag(), x.real() * h[k].imag() + x.imag() * h[k].real());
  };
  bin(0, z[0], std::conj(z[0]));
  const std::size_t inner = std::min(bins, half_in);
  for (std::size_t k = 1; k < inner; ++k) bin(k, z[k], std::conj(z[half_in - k]));
  if (bins > half_in) bin(half_in, z[0], std::conj(z[0]));
}

// The input of the complex backward transform of half_out points whose
// real and imaginary parts are the even and odd samples of the real
// inverse transform of y (half_out + 1 bins): Y[k] + conj Y[half_out - k] +
// v[k] (Y[k] - conj Y[half_out - k]), v[k] = i e^(2πik / (2 half_out)).
[[gnu::always_inline]] inline void join_body(In y, std::size_t half_out, In v, Out joined) {
  // On the floats (re, im pairs): g++ vectorises no stores of whole complex values.
  const auto* yf = reinterpret_cast<const float*>(y);
  const auto* vf = reinterpret_cast<const float*>(v);
  auto* out = reinterpret_cast<float*>(joined);
  for (std::size_t k = 0; k < half_out; ++k) {
    const std::size_t m = half_out - k;
    const float sum_re = yf[2 * k] + yf[2 * m], sum_im = yf[2 * k + 1] - yf[2 * m + 1];
    const float diff_re = yf[2 * k] - yf[2 * m], diff_im = yf[2 * k + 1] + yf[2 * m + 1];
    out[2 * k] = sum_re + diff_re * vf[2 * k] - diff_im * vf[2 * k + 1];
    out[2 * k + 1] = sum_im + diff_re * vf[2 * k + 1] + diff_im * vf[2 * k];
  }
}

// Both passes are also built for AVX2 and picked by the processor at run
// time (a plain check, not an ifunc, which sanitizers cannot run); without
// fused multiply-adds both builds give the same values.
struct SplitJoin {
  static void split_and_filter(In z, std::size_t half_in, In w, In h, Out y, std::size_t bins) {
    split_and_filter_body(z, half_in, w, h, y, bins);
  }
  static void join(In y, std::size_t half_out, In v, Out joined) { join_body(y, half_out, v, joined); }
};
struct SplitJoinAvx2 {
  [[gnu::target("avx2")]] static void split_and_filter(In z, std::size_t half_in, In w, In h, Out y, std::size_t bins) {
    split_and_filter_body(z, half_in, w, h, y, bins);
  }
  [[gnu::target("avx2")]] static void join(In y, std::size_t half_out, In v, Out joined) {
    join_body(y, half_out, v, joined);
  }
};

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

}  // namespace

struct FftResampler::Impl {
  std::size_t channels = 1;
  std::size_t sub_chunks = 1;
  std::size_t block_in = 0;   // input frames per block (the filter's length - 1)
  std::size_t block_out = 0;  // output frames per block
  std::size_t fft_in = 0;     // forward transform size, >= (sub_chunks + 1) * block_in
  std::size_t fft_out = 0;    // inverse transform size: fft_in * rate_out / rate_in
  std::size_t bins = 0;       // spectrum bins kept: min(fft_in, fft_out) / 2 + 1
  std::uint64_t rate_in = 0;
  std::uint64_t rate_out = 0;
  std::shared_ptr<const Design> design;
  bool avx2 = has_avx2();
  std::vector<std::vector<float>> history;  // per channel, the last block_in input frames
  FloatBuffer time_in;                      // fft_in samples, read as fft_in / 2 complex values
  ComplexBuffer half_spectrum;              // fft_in / 2
  ComplexBuffer filtered;                   // fft_out / 2 + 1 bins
  ComplexBuffer joined;                     // fft_out / 2
  FloatBuffer time_out;                     // fft_out samples, written as fft_out / 2 complex values

  Impl(std::size_t in, std::size_t out)
      : time_in(in), half_spectrum(in / 2), filtered(out / 2 + 1), joined(out / 2), time_out(out) {}

  bool allocated() const { return time_in.p && half_spectrum.p && filtered.p && joined.p && time_out.p; }

  // One chunk of one channel by overlap-save: the previous block_in frames
  // and this chunk's (missing ones read as zero) are filtered in one
  // transform; the output frames past the first block_out are the chunk's.
  void chunk(const float* in, std::size_t real_frames, std::size_t channel, float* out) {
    const std::size_t chunk_in = block_in * sub_chunks;
    auto& past = history[channel];
    std::copy(past.begin(), past.end(), time_in.p);
    float* fresh = time_in.p + block_in;
    if (channels == 1) {
      std::copy(in, in + real_frames, fresh);
    } else {
      for (std::size_t i = 0; i < real_frames; ++i) fresh[i] = in[i * channels];
    }
    std::fill(fresh + real_frames, fresh + chunk_in, 0.0f);
    // The rest of time_in stays zero: the forward transform keeps its input.
    std::copy(time_in.p + chunk_in, time_in.p + chunk_in + block_in, past.begin());

    // Forward: the transform of z[m] = x[2m] + i x[2m + 1], split into the
    // real transform's bins.
    fftwf_execute_dft(design->forward, reinterpret_cast<fftwf_complex*>(time_in.p), half_spectrum.p);
    const std::size_t half_in = fft_in / 2;
    const auto* z = reinterpret_cast<const Complex*>(half_spectrum.p);
    auto* y = reinterpret_cast<Complex*>(filtered.p);
    if (avx2) {
      SplitJoinAvx2::split_and_filter(z, half_in, design->forward_twiddles.data(), design->filter.data(), y, bins);
    } else {
      SplitJoin::split_and_filter(z, half_in, design->forward_twiddles.data(), design->filter.data(), y, bins);
    }
    // Bins from `bins` on stay zero (never written). The last bin of the
    // shorter spectrum is its Nyquist bin: real only.
    y[bins - 1] = Complex(y[bins - 1].real(), 0.0f);

    // Inverse: the backward transform of Y[k] + conj Y[n/2 - k] +
    // i v^k (Y[k] - conj Y[n/2 - k]), v = e^(2πi / fft_out), gives the even
    // output samples as its real parts and the odd ones as its imaginary.
    auto* j = reinterpret_cast<Complex*>(joined.p);
    if (avx2) {
      SplitJoinAvx2::join(y, fft_out / 2, design->inverse_twiddles.data(), j);
    } else {
      SplitJoin::join(y, fft_out / 2, design->inverse_twiddles.data(), j);
    }
    fftwf_execute_dft(design->inverse, joined.p, reinterpret_cast<fftwf_complex*>(time_out.p));
    const float* result = time_out.p + block_out;
    const std::size_t chunk_out = block_out * sub_chunks;
    if (channels == 1) {
      std::copy(result, result + chunk_out, out);
    } else {
      for (std::size_t i = 0; i < chunk_out; ++i) out[i * channels] = result[i];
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
  // A block is about chunk / sub_chunks input frames, or longer where the
  // filter needs more taps for its transition band; n is even, so that the
  // filter's delay is a whole number of output frames.
  std::uint64_t n = (chunk_frames / sub_chunks + in_unit - 1) / in_unit;
  const double min_taps = kTransitionWidths / ((1.0 - kPassBand) * lower_nyquist(rate_in, rate_out));
  n = std::max(n, static_cast<std::uint64_t>(std::ceil((min_taps - 1.0) / static_cast<double>(in_unit))));
  n = std::max<std::uint64_t>(n + n % 2, 2);
  if (n > (1u << 24) || in_unit * n > (1u << 24) || out_unit * n > (1u << 24)) {
    return Err(std::string("sample rate ratio needs too large an FFT"));
  }
  // One transform covers a chunk and the block before it; both sizes keep
  // the rate ratio, so that output frame k of the inverse falls on input
  // frame k * rate_in / rate_out of the forward one. Both are even. The
  // blocks then grow to fill the transform: a longer filter and fewer
  // transforms for the same work.
  std::uint64_t q = fast_size_at_least((sub_chunks + 1) * n);
  if (in_unit * q > INT_MAX || out_unit * q > INT_MAX) {
    return Err(std::string("sample rate ratio needs too large an FFT"));
  }
  n = q / (sub_chunks + 1) / 2 * 2;
  std::size_t fft_in = static_cast<std::size_t>(in_unit * q);
  std::size_t fft_out = static_cast<std::size_t>(out_unit * q);

  auto impl = std::make_unique<Impl>(fft_in, fft_out);
  if (!impl->allocated()) return Err(std::string("cannot allocate FFT buffers"));
  impl->channels = channels;
  impl->sub_chunks = sub_chunks;
  impl->block_in = static_cast<std::size_t>(in_unit * n);
  impl->block_out = static_cast<std::size_t>(out_unit * n);
  impl->fft_in = fft_in;
  impl->fft_out = fft_out;
  impl->bins = std::min(fft_in, fft_out) / 2 + 1;
  impl->rate_in = rate_in;
  impl->rate_out = rate_out;
  impl->history.assign(channels, std::vector<float>(impl->block_in, 0.0f));
  impl->design = design_for(rate_in, rate_out, impl->block_in, fft_in, fft_out, impl->bins);
  if (!impl->design) return Err(std::string("cannot plan the FFT"));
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
    return Err("expected " + std::to_string(real * d.channels) + " input samples, got " + std::to_string(input.size()));
  }
  if (output.size() < output_frames_max() * d.channels) {
    return Err("output buffer holds " + std::to_string(output.size()) + " samples, needs " +
               std::to_string(output_frames_max() * d.channels));
  }
  for (std::size_t c = 0; c < d.channels; ++c) {
    d.chunk(real > 0 ? input.data() + c : nullptr, real, c, output.data() + c);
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
