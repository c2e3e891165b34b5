/*
 * Measures the loudness of interleaved audio in windows of about 50 ms and learns which levels
 * count as quiet and as loud. Samples pass through a per-channel high-pass filter into a running
 * sum of squares; each full window yields a bar, a peak and a voice flag, and its level in dB is
 * recorded in the meter. Those recorded levels are split into a quiet and a loud cluster, whose
 * percentiles become the calibration floor and ceiling. The meter recalibrates itself this way
 * while running, finish_level_profile produces the closing observation, and several observations
 * can be merged into one calibration.
 */
#include "voxmerin/audio_input/level.hpp"

#include <algorithm>
#include <cmath>

namespace voxmerin {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
bool in_db_range(float v) { return std::isfinite(v) && v >= -300.0f && v <= 60.0f; }

struct HistPoint {
  std::uint64_t count;
  float db;
};

// Bin i stands for i - 300 dB, so bin 240 is -60 dB. The points come out in rising dB order, which
// weighted_percentile relies on.
std::vector<HistPoint> histogram_level_points(const LevelHistogram& h) {
  std::vector<HistPoint> points;
  for (std::size_t i = 0; i < h.bins.size(); ++i) {
    if (h.bins[i] > 0) points.push_back({h.bins[i], static_cast<float>(static_cast<int>(i) - 300)});
  }
  return points;
}

std::optional<float> weighted_percentile(const std::vector<HistPoint>& points, float p) {
  std::uint64_t total = 0;
  for (const auto& pt : points) total = sat_add(total, pt.count);
  if (total == 0 || points.empty()) return std::nullopt;
  // Nearest-rank percentile: the result is the first level at which the running count reaches the
  // target. With 3 windows at -60 dB and 1 at -20 dB, p = 0.75 gives target 3 and -60, while p =
  // 0.9 gives ceil(3.6) = 4 and -20.
  float t = std::ceil(static_cast<float>(total) * p);
  std::uint64_t target = std::max<std::uint64_t>(t > 0.0f ? static_cast<std::uint64_t>(t) : 0, 1);
  std::uint64_t running = 0;
  for (const auto& pt : points) {
    running = sat_add(running, pt.count);
    if (running >= target) return pt.db;
  }
  // Rounding a large total to float can put the target above the real count; the loudest point is
  // then the answer.
  return points.back().db;
}

// Two-cluster k-means over levels, at most 30 rounds: a point joins the quiet
// cluster when it is no farther from the quiet centre than from the loud one;
// a centre becomes its cluster's mean, or stays when that is empty. The
// cluster with the smaller final mean ends up as the quiet one.
template <class P, class DbOf, class MeanOf>
std::pair<std::vector<P>, std::vector<P>> split_quiet_loud(const std::vector<P>& points, float quiet, float loud,
                                                           DbOf db_of, MeanOf mean_of) {
  std::vector<P> qs, ls;
  for (int it = 0; it < 30; ++it) {
    qs.clear();
    ls.clear();
    // Appending keeps the input order within both clusters, so histogram points stay sorted for
    // the percentiles taken later.
    for (const auto& p : points) (std::fabs(db_of(p) - loud) >= std::fabs(db_of(p) - quiet) ? qs : ls).push_back(p);
    float nq = mean_of(qs, quiet), nl = mean_of(ls, loud);
    bool settled = std::fabs(nq - quiet) < 0.001f && std::fabs(nl - loud) < 0.001f;
    quiet = nq;
    loud = nl;
    if (settled) break;
  }
  if (loud < quiet) std::swap(qs, ls);
  return {std::move(qs), std::move(ls)};
}

}  // namespace

// The 8 dB minimum span also keeps the divisor of the bar computation well away from zero.
bool level_calibration_is_valid(float floor, float ceiling) {
  return in_db_range(floor) && in_db_range(ceiling) && ceiling - floor >= 8.0f;
}

LevelHighPass design_level_highpass(std::uint32_t sample_rate) {
  LevelHighPass f;
  // The 150 Hz cut-off has to lie below half the sample rate, so at 300 Hz or less no filter is
  // designed and samples are measured unfiltered.
  if (sample_rate == 0 || static_cast<float>(sample_rate) / 2.0f <= 150.0f) return f;
  // The constant is 2π * 150, which makes w0 the cut-off in radians per sample. Dividing by the
  // square root of two below gives a Butterworth response.
  float w0 = 942.477844f / static_cast<float>(sample_rate);
  float s = std::sin(w0);
  float c = std::cos(w0);
  float alpha = s / 1.41421354f;
  float a0 = 1.0f + alpha;
  f.enabled = true;
  f.b0 = (1.0f + c) * 0.5f / a0;
  f.b1 = -(1.0f + c) / a0;
  f.b2 = f.b0;
  f.a1 = -2.0f * c / a0;
  f.a2 = (1.0f - alpha) / a0;
  return f;
}

AudioLevelMeter new_level_meter(std::uint32_t sample_rate, std::uint16_t channels, LevelCalibration calibration) {
  AudioLevelMeter m;
  m.channels = channels == 0 ? 1 : channels;
  m.filters.assign(m.channels, design_level_highpass(sample_rate));
  // The window counts samples over all channels: 48000 Hz stereo gives 2 * 2400 = 4800. The lower
  // bound of 1 keeps the window from being empty at rates below 20 Hz.
  m.window_samples = static_cast<std::uint64_t>(m.channels) * std::max<std::uint64_t>(sample_rate / 20, 1);
  m.calibration =
      level_calibration_is_valid(calibration.floor, calibration.ceiling) ? calibration : kDefaultLevelCalibration;
  return m;
}

std::optional<LevelReading> meter_level_sample(AudioLevelMeter& m, float sample) {
  float x = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
  // The peak is taken before the high-pass filter, unlike the RMS level, so it includes
  // low-frequency content.
  m.window_peak = std::max(m.window_peak, std::fabs(x));
  auto& f = m.filters[m.next_channel];
  // The channel position lives in the meter, so a chunk may end in the middle of a frame and the
  // next one carries on with the right filter.
  m.next_channel = static_cast<std::uint16_t>((m.next_channel + 1) % m.channels);
  float y = x;
  if (f.enabled) {
    // Transposed direct form II: s1 and s2 carry the filter's memory between samples of one
    // channel. s1 must be updated before s2, because it uses the old s2.
    y = std::fmaf(f.b0, x, f.s1);
    f.s1 = std::fmaf(f.b1, x, f.s2 - f.a1 * y);
    f.s2 = f.b2 * x - f.a2 * y;
    if (!std::isfinite(y)) y = 0.0f;
  }
  m.sum_squares += static_cast<double>(y) * static_cast<double>(y);
  m.sample_count = sat_add(m.sample_count, 1);
  if (m.sample_count < m.window_samples) return std::nullopt;

  float rms = static_cast<float>(std::sqrt(m.sum_squares / static_cast<double>(m.sample_count)));
  float peak = m.window_peak;
  m.window_peak = 0.0f;
  m.sum_squares = 0.0;
  m.sample_count = 0;
  m.completed_windows = sat_add(m.completed_windows, 1);

  // The tiny offset keeps the logarithm finite: digital silence comes out at -240 dB, the same
  // value a non-finite RMS gets.
  float level = std::isfinite(rms) ? 20.0f * std::log10(std::max(rms, 0.0f) + 1e-12f) : -240.0f;
  float floor = std::max(m.calibration.floor, -90.0f);
  float ceiling = std::max(m.calibration.ceiling, floor + 8.0f);
  // The bar runs from 0 to 0.9. With floor -60 and ceiling -20, a level of -30 gives 30 / 40 =
  // 0.75, times 0.9 = 0.675.
  float bar = std::min(std::max((level - floor) / (ceiling - floor), 0.0f), 1.0f) * 0.9f;
  if (!std::isfinite(bar)) bar = 0.0f;
  bool voice = level > floor;

  if (in_db_range(level)) {
    auto bin = static_cast<std::size_t>(std::round(level + 300.0f));
    if (bin < kLevelHistogramBins) {
      m.histogram.bins[bin] = sat_add(m.histogram.bins[bin], 1);
      m.histogram.total = sat_add(m.histogram.total, 1);
    }
    if (m.window_levels.size() < kMaxWindowLevels) {
      m.window_levels.push_back(level);
    } else {
      // Once the list is full, later levels exist only in the histogram, so the flag makes
      // finish_level_profile use that instead.
      m.overflow = true;
    }
  }
  // Runs after the reading was computed, so a new calibration first affects the next window.
  // Without a valid profile the current calibration stays.
  if (auto o = histogram_level_profile(m.histogram, sat_mul(m.completed_windows, 50), 0)) {
    m.calibration = {o->candidateLowDb, o->candidateHighDb};
  }
  return LevelReading{bar, peak, voice};
}

std::vector<LevelReading> meter_level_chunk(AudioLevelMeter& meter, std::span<const float> samples) {
  std::vector<LevelReading> readings;
  for (float s : samples) {
    if (auto r = meter_level_sample(meter, s)) readings.push_back(*r);
  }
  return readings;
}

std::optional<float> level_percentile(std::span<const float> values, float percent) {
  if (values.empty()) return std::nullopt;
  for (float v : values) {
    // Checked before sorting, as a NaN would break the ordering std::sort requires.
    if (!in_db_range(v)) return std::nullopt;
  }
  std::vector<float> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  if (v.size() == 1) return v[0];
  float p = std::clamp(percent, 0.0f, 100.0f) / 100.0f;
  float r = static_cast<float>(v.size() - 1) * p;
  auto lo = static_cast<std::size_t>(std::floor(r));
  auto hi = static_cast<std::size_t>(std::ceil(r));
  if (lo == hi) return v[lo];
  // Interpolates between neighbouring ranks: for -60, -50, -40, -30 at 25 percent, r = 0.75 and
  // the result is -60 + 10 * 0.75 = -52.5.
  return v[lo] + (v[hi] - v[lo]) * (r - static_cast<float>(lo));
}

std::optional<AudioLevelProfileObservation> validate_level_profile(const LevelClusterStats& s,
                                                                   std::uint64_t duration_ms,
                                                                   std::uint64_t created_at) {
  // Both clusters need at least 6 windows and medians 8 dB apart; otherwise the split may only
  // have cut one steady level in two.
  if (s.quiet_count < 6 || s.loud_count < 6 || s.loud_median - s.quiet_median < 8.0f) return std::nullopt;
  if (!(s.quiet_p90 < s.loud_p80)) return std::nullopt;
  if (!level_calibration_is_valid(s.quiet_p90, s.loud_p80)) return std::nullopt;
  return AudioLevelProfileObservation{s.quiet_p90, s.loud_p80, duration_ms, created_at,
                                      std::string(kLevelProcessingMode)};
}

std::optional<AudioLevelProfileObservation> histogram_level_profile(const LevelHistogram& h, std::uint64_t duration_ms,
                                                                    std::uint64_t created_at) {
  // Twenty windows are about one second of audio.
  if (h.total < 20) return std::nullopt;
  auto points = histogram_level_points(h);
  auto q0 = weighted_percentile(points, 0.25f);
  auto l0 = weighted_percentile(points, 0.75f);
  if (!q0 || !l0) return std::nullopt;
  auto [qs, ls] = split_quiet_loud(
      points, *q0, *l0, [](const HistPoint& p) { return p.db; },
      [](const std::vector<HistPoint>& c, float old) {
        // Each bin counts as often as it was hit, so the centre is the mean over windows, not over
        // bins.
        double weight = 0.0, sum = 0.0;
        for (const auto& pt : c) {
          weight += static_cast<double>(pt.count);
          sum += static_cast<double>(pt.count) * static_cast<double>(pt.db);
        }
        return (c.empty() || weight == 0.0) ? old : static_cast<float>(sum / weight);
      });
  auto count = [](const std::vector<HistPoint>& c) {
    std::uint64_t n = 0;
    for (const auto& pt : c) n = sat_add(n, pt.count);
    return n;
  };
  auto qm = weighted_percentile(qs, 0.5f), lm = weighted_percentile(ls, 0.5f);
  auto q90 = weighted_percentile(qs, 0.9f), l80 = weighted_percentile(ls, 0.8f);
  if (!qm || !lm || !q90 || !l80) return std::nullopt;
  return validate_level_profile({count(qs), count(ls), *qm, *lm, *q90, *l80}, duration_ms, created_at);
}

std::optional<AudioLevelProfileObservation> finish_level_profile(const AudioLevelMeter& m, std::uint64_t created_at) {
  std::uint64_t duration = sat_mul(m.completed_windows, 50);
  // The list is incomplete after an overflow, whereas the histogram kept counting, at whole-dB
  // resolution.
  if (m.overflow) return histogram_level_profile(m.histogram, duration, created_at);
  const auto& levels = m.window_levels;
  if (levels.size() < 20) return std::nullopt;
  for (float v : levels) {
    if (!in_db_range(v)) return std::nullopt;
  }
  auto q0 = level_percentile(levels, 25.0f);
  auto l0 = level_percentile(levels, 75.0f);
  if (!q0 || !l0) return std::nullopt;
  auto [qs, ls] = split_quiet_loud(
      levels, *q0, *l0, [](float v) { return v; },
      [](const std::vector<float>& c, float old) {
        if (c.empty()) return old;
        float sum = 0.0f;
        for (float v : c) sum += v;
        return sum / static_cast<float>(c.size());
      });
  auto qm = level_percentile(qs, 50.0f), lm = level_percentile(ls, 50.0f);
  auto q90 = level_percentile(qs, 90.0f), l80 = level_percentile(ls, 80.0f);
  if (!qm || !lm || !q90 || !l80) return std::nullopt;
  return validate_level_profile({qs.size(), ls.size(), *qm, *lm, *q90, *l80}, duration, created_at);
}

LevelCalibration level_calibration_from_samples(std::span<const AudioLevelProfileObservation> observations) {
  std::vector<float> lows, highs;
  for (const auto& o : observations) {
    if (o.processingMode == kLevelProcessingMode && level_profile_is_valid(o)) {
      lows.push_back(o.candidateLowDb);
      highs.push_back(o.candidateHighDb);
    }
  }
  auto floor = level_percentile(lows, 50.0f);
  auto ceiling = level_percentile(highs, 50.0f);
  // The two medians are taken independently and may stem from different observations, so the pair
  // is checked again. With no usable observation both are empty and the default applies.
  if (floor && ceiling && level_calibration_is_valid(*floor, *ceiling)) return {*floor, *ceiling};
  return kDefaultLevelCalibration;
}

bool level_profile_is_valid(const AudioLevelProfileObservation& o) {
  return level_calibration_is_valid(o.candidateLowDb, o.candidateHighDb);
}

}  // namespace voxmerin
