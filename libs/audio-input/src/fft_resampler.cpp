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

// FFTW's planner is not thread-safe; execution on separate plans is.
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

// The smallest even number >= n with no prime factor above 5: a size
// FFTW transforms fast.
std::uint64_t fast_size_at_least(std::uint64_t n) {
  for (std::uint64_t q = std::max<std::uint64_t>(n + (n & 1), 2);; q += 2) {
    std::uint64_t r = q;
    for (std::uint64_t p : {2, 3, 5}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return q;
  }
}

// Transforms up to this size share their plans and filter spectra with
// every resampler of the process; larger ones (unusual rate ratios) are
// made for the one resampler and freed with it.
constexpr std::size_t kSharedLimit = 1 << 16;

struct Plans {
  fftwf_plan forward = nullptr;  // r2c, fft_in points, keeps its input
  fftwf_plan inverse = nullptr;  // c2r, fft_out points
};

void destroy_plans(Plans& plans) {
  if (plans.forward) fftwf_destroy_plan(plans.forward);
  if (plans.inverse) fftwf_destroy_plan(plans.inverse);
  plans = {};
}

// Plans for arrays from fftwf_alloc_*: a plan runs on any such arrays of
// its size (new-array execute), from any thread.
Plans make_plans(std::size_t fft_in, std::size_t fft_out) {
  Plans plans;
  FloatBuffer in(fft_in);
  ComplexBuffer spectrum_in(fft_in / 2 + 1);
  ComplexBuffer spectrum_out(fft_out / 2 + 1);
  FloatBuffer out(fft_out);
  if (!in.p || !spectrum_in.p || !spectrum_out.p || !out.p) return plans;
  plans.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(fft_in), in.p, spectrum_in.p,
                                        FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  plans.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(fft_out), spectrum_out.p, out.p, FFTW_ESTIMATE);
  if (!plans.forward || !plans.inverse) destroy_plans(plans);
  return plans;
}

// Made once per size and kept for the life of the process (never freed, so
// that no resampler outlives its plans).
Plans shared_plans(std::size_t fft_in, std::size_t fft_out) {
  static auto* cache = new std::map<std::pair<std::size_t, std::size_t>, Plans>();
  std::lock_guard lock(planner_mutex());
  auto [it, added] = cache->try_emplace({fft_in, fft_out});
  if (added) it->second = make_plans(fft_in, fft_out);
  Plans plans = it->second;
  if (!plans.forward) cache->erase(it);
  return plans;
}

using Spectrum = std::vector<std::complex<float>>;

// The spectrum of the anti-aliasing filter on the first `bins` bins of an
// fft_in-point transform, normalised to unit gain at DC and scaled by
// 1 / fft_in for the unnormalised transforms. The filter is a low-pass at the
// input rate of block_in + 1 taps, windowed by a squared Blackman–Harris,
// with its cut-off a little below the lower Nyquist rate so that the
// window's transition band ends before it.
std::optional<Spectrum> design_filter(std::uint64_t rate_in, std::uint64_t rate_out, std::size_t block_in,
                                      std::size_t fft_in, std::size_t bins) {
  std::size_t taps = block_in + 1;
  double nyquist = 0.5 * static_cast<double>(std::min(rate_in, rate_out)) / static_cast<double>(rate_in);
  double cutoff = nyquist - 8.0 / static_cast<double>(taps);
  if (cutoff < 0.25 * nyquist) cutoff = 0.25 * nyquist;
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
  {
    std::lock_guard lock(planner_mutex());
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(fft_in), h.p, spectrum.p, FFTW_ESTIMATE);
    if (!plan) return std::nullopt;
    fftw_execute(plan);
    fftw_destroy_plan(plan);
  }
  double scale = 1.0 / (sum * static_cast<double>(fft_in));
  Spectrum filter(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    filter[k] = std::complex<float>(static_cast<float>(spectrum.p[k][0] * scale),
                                    static_cast<float>(spectrum.p[k][1] * scale));
  }
  return filter;
}

// design_filter, computed once per rate pair and size for small sizes.
std::shared_ptr<const Spectrum> filter_spectrum(std::uint64_t rate_in, std::uint64_t rate_out, std::size_t block_in,
                                                std::size_t fft_in, std::size_t bins) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::size_t, std::size_t, std::size_t>;
  static std::mutex mutex;
  static auto* cache = new std::map<Key, std::shared_ptr<const Spectrum>>();
  const bool shared = fft_in <= kSharedLimit;
  Key key{rate_in, rate_out, block_in, fft_in, bins};
  if (shared) {
    std::lock_guard lock(mutex);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  auto designed = design_filter(rate_in, rate_out, block_in, fft_in, bins);
  if (!designed) return nullptr;
  auto filter = std::make_shared<const Spectrum>(std::move(*designed));
  if (shared) {
    std::lock_guard lock(mutex);
    cache->try_emplace(key, filter);
  }
  return filter;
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
  std::shared_ptr<const Spectrum> filter;
  std::vector<std::vector<float>> history;  // per channel, the last block_in input frames
  FloatBuffer time_in;
  ComplexBuffer spectrum_in;
  ComplexBuffer spectrum_out;
  FloatBuffer time_out;
  Plans plans;
  bool own_plans = false;

  Impl(std::size_t in, std::size_t out)
      : time_in(in), spectrum_in(in / 2 + 1), spectrum_out(out / 2 + 1), time_out(out) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (!own_plans) return;
    std::lock_guard g(planner_mutex());
    destroy_plans(plans);
  }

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
    fftwf_execute_dft_r2c(plans.forward, time_in.p, spectrum_in.p);
    const std::complex<float>* h = filter->data();
    for (std::size_t k = 0; k < bins; ++k) {
      float a = spectrum_in.p[k][0], b = spectrum_in.p[k][1];
      float c = h[k].real(), d = h[k].imag();
      spectrum_out.p[k][0] = a * c - b * d;
      spectrum_out.p[k][1] = a * d + b * c;
    }
    // The inverse transform overwrites its input: clear the bins above every time.
    for (std::size_t k = bins; k <= fft_out / 2; ++k) spectrum_out.p[k][0] = spectrum_out.p[k][1] = 0.0f;
    // The last bin of the shorter spectrum is its Nyquist bin: real only.
    spectrum_out.p[bins - 1][1] = 0.0f;
    fftwf_execute_dft_c2r(plans.inverse, spectrum_out.p, time_out.p);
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
  std::uint64_t target = chunk_frames / sub_chunks;
  std::uint64_t n = (target + in_unit - 1) / in_unit;
  if (n == 0) n = 1;
  if (n % 2 == 1) n += 1;
  if (in_unit * n > (1u << 24) || out_unit * n > (1u << 24)) {
    return Err(std::string("sample rate ratio needs too large an FFT"));
  }
  // One transform covers a chunk and the block before it; both sizes keep
  // the rate ratio, so that output frame k of the inverse falls on input
  // frame k * rate_in / rate_out of the forward one.
  std::uint64_t q = fast_size_at_least((sub_chunks + 1) * n);
  if (in_unit * q > INT_MAX || out_unit * q > INT_MAX) {
    return Err(std::string("sample rate ratio needs too large an FFT"));
  }
  std::size_t fft_in = static_cast<std::size_t>(in_unit * q);
  std::size_t fft_out = static_cast<std::size_t>(out_unit * q);

  auto impl = std::make_unique<Impl>(fft_in, fft_out);
  if (!impl->time_in.p || !impl->spectrum_in.p || !impl->spectrum_out.p || !impl->time_out.p) {
    return Err(std::string("cannot allocate FFT buffers"));
  }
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
  impl->filter = filter_spectrum(rate_in, rate_out, impl->block_in, fft_in, impl->bins);
  if (!impl->filter) return Err(std::string("cannot plan the FFT"));
  if (std::max(fft_in, fft_out) <= kSharedLimit) {
    impl->plans = shared_plans(fft_in, fft_out);
  } else {
    std::lock_guard lock(planner_mutex());
    impl->plans = make_plans(fft_in, fft_out);
    impl->own_plans = true;
  }
  if (!impl->plans.forward || !impl->plans.inverse) return Err(std::string("cannot plan the FFT"));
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
