/*
 * Turns interleaved samples into readings for a level bar and gathers the levels needed to
 * calibrate it. A meter is made for one sample rate, channel count and calibration, then passed by
 * reference with the samples, so filters, running sums and histogram carry over between calls. The
 * gathered levels can then be condensed into an observation, and a set of observations gives the
 * LevelCalibration for a later meter.
 */
#pragma once

// The level meter: windowed RMS of a 150 Hz high-passed signal for the level
// bar, calibrated by a two-cluster k-means over the window levels.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace voxmerin {

inline constexpr const char* kLevelProcessingMode = "visual-rms-hp150-kmeans-v2";

struct LevelCalibration {
  float floor = -50.0f;
  float ceiling = -40.0f;
  bool operator==(const LevelCalibration&) const = default;
};
// Repeats the member defaults of LevelCalibration, as do the level defaults in CollectorArgs, so a
// change here must be made in those places too.
inline constexpr LevelCalibration kDefaultLevelCalibration{-50.0f, -40.0f};
bool level_calibration_is_valid(float floor, float ceiling);

struct LevelHighPass {
  bool enabled = false;
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float s1 = 0, s2 = 0;
};
LevelHighPass design_level_highpass(std::uint32_t sample_rate);

struct LevelReading {
  float level = 0.0f;  // bar level, 0 to 0.9
  float peak = 0.0f;
  bool voice_active = false;
  bool operator==(const LevelReading&) const = default;
};

// The levels observed during one recording: one entry of a microphone's
// list in `widget-audio-profiles.json` (the fields keep the file's key
// spelling; the record's JSON form is with the program's records).
struct AudioLevelProfileObservation {
  float candidateLowDb = 0.0f;
  float candidateHighDb = 0.0f;
  std::uint64_t durationMs = 0;
  std::uint64_t createdAt = 0;
  std::string processingMode;
  bool operator==(const AudioLevelProfileObservation&) const = default;
};

struct LevelClusterStats {
  std::uint64_t quiet_count = 0;
  std::uint64_t loud_count = 0;
  float quiet_median = 0.0f;
  float loud_median = 0.0f;
  float quiet_p90 = 0.0f;
  float loud_p80 = 0.0f;
};

inline constexpr std::size_t kLevelHistogramBins = 361;
inline constexpr std::size_t kMaxWindowLevels = 72000;

// Has a fixed size however long the recording runs, unlike a list of window levels.
struct LevelHistogram {
  std::array<std::uint64_t, kLevelHistogramBins> bins{};
  std::uint64_t total = 0;
};

struct AudioLevelMeter {
  std::vector<LevelHighPass> filters;
  std::vector<float> window_levels;
  LevelCalibration calibration;
  std::uint16_t channels = 1;
  std::uint16_t next_channel = 0;
  std::uint64_t window_samples = 1;
  // A window's RMS is the root of this sum over sample_count: four samples of 0.5 sum to 1.0,
  // giving 0.5, about -6 dB.
  double sum_squares = 0.0;
  std::uint64_t sample_count = 0;
  std::uint64_t completed_windows = 0;
  LevelHistogram histogram;
  float window_peak = 0.0f;
  bool overflow = false;
};

AudioLevelMeter new_level_meter(std::uint32_t sample_rate, std::uint16_t channels, LevelCalibration calibration);
// Returns a list because one chunk can complete no window, one or several.
std::vector<LevelReading> meter_level_chunk(AudioLevelMeter& meter, std::span<const float> samples);
std::optional<LevelReading> meter_level_sample(AudioLevelMeter& meter, float sample);
// Takes the meter as const, so it can neither close a part-filled window nor reset the counts.
std::optional<AudioLevelProfileObservation> finish_level_profile(const AudioLevelMeter& meter,
                                                                 std::uint64_t created_at);
std::optional<float> level_percentile(std::span<const float> values, float percent);
std::optional<AudioLevelProfileObservation> histogram_level_profile(const LevelHistogram& histogram,
                                                                    std::uint64_t duration_ms,
                                                                    std::uint64_t created_at);
std::optional<AudioLevelProfileObservation> validate_level_profile(const LevelClusterStats& stats,
                                                                   std::uint64_t duration_ms, std::uint64_t created_at);
LevelCalibration level_calibration_from_samples(std::span<const AudioLevelProfileObservation> observations);
bool level_profile_is_valid(const AudioLevelProfileObservation& observation);

}  // namespace voxmerin
