/*
 * Checks how samples are cut into windows, turned into levels and bars, and how a floor and
 * ceiling are learned from those levels. The meter tests push samples through meter_level_chunk,
 * then look at both the returned readings and the state left in the meter, which
 * finish_level_profile later draws on. The other tests hand made-up numbers straight to the
 * percentile, validation, histogram and calibration functions. Two limits recur: a gap of 8 dB
 * between low and high, and 20 windows of input.
 */
#include <gtest/gtest.h>

#include "signals.hpp"
#include "voxmerin/audio_input/level.hpp"

namespace voxmerin {
namespace {

// A window is rate * channels / 20 interleaved samples, rounded down and at least 1: 48000 * 2 /
// 20 = 4800, while 30 / 20 gives 1. The filter is off at 300 Hz and on at 301. Zero channels still
// get one filter, so front() is valid here.
TEST(LevelMeter, WindowLengthAndFilter) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t window;
    bool filtered;
  } cases[] = {
      {48000, 2, 4800, true}, {16000, 1, 800, true}, {30, 1, 1, false},
      {300, 1, 15, false},    {301, 1, 15, true},    {0, 0, 1, false},
  };
  for (const auto& c : cases) {
    auto m = new_level_meter(c.rate, c.channels, kDefaultLevelCalibration);
    EXPECT_EQ(m.window_samples, c.window) << c.rate;
    EXPECT_EQ(m.filters.front().enabled, c.filtered) << c.rate;
    EXPECT_EQ(m.filters.size(), std::max<std::size_t>(c.channels, 1));
  }
}

TEST(LevelMeter, SilentWindow) {
  auto m = new_level_meter(16000, 1, kDefaultLevelCalibration);
  std::vector<float> silence(800, 0.0f);
  auto readings = meter_level_chunk(m, silence);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0], (LevelReading{0.0f, 0.0f, false}));
  // A bin's index is 300 plus its level in dB, so silence, held at -240 dB instead of minus
  // infinity, lands in bin 60.
  EXPECT_EQ(m.histogram.bins[60], 1u);
  EXPECT_EQ(m.window_levels, std::vector<float>{-240.0f});
}

// The expected bars fit a straight line from 0 at the floor to 0.9 at the ceiling. The -83 dB tone
// is 7 dB up a range of 8, 0.9 * 7 / 8 = 0.79; the -23 dB tone is 7 dB up a range of 20, 0.9 * 7 /
// 20 = 0.315.
TEST(LevelMeter, BarMapping) {
  // A 1 kHz tone passes the high-pass almost unchanged: its level is the
  // tone's RMS in dB.
  struct Case {
    LevelCalibration calibration;
    double amplitude;
    float bar_min, bar_max;
    bool voice;
  } cases[] = {
      {{-50, -40}, 0.5, 0.9f, 0.9f, true},        // far above the ceiling: 0.9, never 1
      {{-50, -40}, 0.0001, 0.0f, 0.0f, false},    // below the floor
      {{-100, -92}, 0.0001, 0.76f, 0.81f, true},  // floor −90, ceiling −82: −83 dB
      {{-100, -95}, 0.5, 0.9f, 0.9f, true},       // invalid: −50/−40
      {{-30, -10}, std::pow(10.0, -23.0 / 20) * std::sqrt(2.0), 0.28f, 0.34f, true},  // −23 dB of −30..−10
  };
  for (const auto& c : cases) {
    auto m = new_level_meter(16000, 1, c.calibration);
    auto tone = test::sine(1000.0, 16000, 8000, 1, c.amplitude);
    auto readings = meter_level_chunk(m, tone);
    ASSERT_EQ(readings.size(), 10u);
    const auto& r = readings[5];
    EXPECT_GE(r.level, c.bar_min) << c.calibration.floor;
    EXPECT_LE(r.level, c.bar_max) << c.calibration.floor;
    EXPECT_EQ(r.voice_active, c.voice) << c.calibration.floor;
    EXPECT_NEAR(r.peak, c.amplitude, c.amplitude * 0.01);
  }
  // The meter stores {-100, -92} unchanged, although its bars run from -90 to -82. A gap of 5 dB
  // is refused and the default stored instead.
  auto low = new_level_meter(16000, 1, {-100, -92});
  EXPECT_EQ(low.calibration, (LevelCalibration{-100, -92}));
  auto bad = new_level_meter(16000, 1, {-100, -95});
  EXPECT_EQ(bad.calibration, kDefaultLevelCalibration);
}

TEST(LevelMeter, CalibrationFromRecordedSpeechAndPauses) {
  // Alternating quiet (−60 dB) and loud (−20 dB) half-seconds.
  auto m = new_level_meter(16000, 1, kDefaultLevelCalibration);
  std::vector<float> signal;
  for (int part = 0; part < 8; ++part) {
    // The square root of 2 turns the wanted RMS into a sine's amplitude: RMS 0.1 is -20 dB, 0.001
    // is -60 dB.
    double amplitude = (part % 2 ? 0.1 : 0.001) * std::sqrt(2.0);
    auto tone = test::sine(1000.0, 16000, 8000, 1, amplitude);
    signal.insert(signal.end(), tone.begin(), tone.end());
  }
  // These 19 windows already hold ten quiet and nine loud ones, so only their number holds
  // recalibration back.
  std::vector<float> first(signal.begin(), signal.begin() + 800 * 19);
  (void)meter_level_chunk(m, first);
  EXPECT_EQ(m.calibration, kDefaultLevelCalibration);  // fewer than 20 windows: no recalibration
  (void)meter_level_chunk(m, std::span<const float>(signal).subspan(first.size()));
  auto observation = finish_level_profile(m, 1234);
  ASSERT_TRUE(observation);
  EXPECT_EQ(observation->processingMode, "visual-rms-hp150-kmeans-v2");
  EXPECT_EQ(observation->durationMs, 4000u);
  EXPECT_EQ(observation->createdAt, 1234u);
  EXPECT_NEAR(observation->candidateLowDb, -60.0f, 1.5f);
  EXPECT_NEAR(observation->candidateHighDb, -20.0f, 1.5f);
  EXPECT_NEAR(m.calibration.floor, -60.0f, 1.5f);  // live recalibration from the histogram
  EXPECT_NEAR(m.calibration.ceiling, -20.0f, 1.5f);
}

TEST(LevelMeter, OneTightClusterGivesNoObservation) {
  // 48000 samples make 60 windows, plenty, but all at about one level, so there are no two
  // clusters to tell apart. The second meter stops at 19 windows.
  auto m = new_level_meter(16000, 1, kDefaultLevelCalibration);
  (void)meter_level_chunk(m, test::sine(1000.0, 16000, 16000 * 3, 1, 0.1));
  EXPECT_FALSE(finish_level_profile(m, 0));
  auto short_one = new_level_meter(16000, 1, kDefaultLevelCalibration);
  (void)meter_level_chunk(short_one, test::sine(1000.0, 16000, 800 * 19, 1, 0.1));
  EXPECT_FALSE(finish_level_profile(short_one, 0));
}

TEST(LevelPercentile, Interpolates) {
  // The position in the sorted values is p / 100 * (n - 1): 0.25 * 3 = 0.75, which lies between 1
  // and 2 and gives 1.75. A percentile above 100 acts as 100.
  EXPECT_FLOAT_EQ(*level_percentile(std::vector<float>{4, 1, 3, 2}, 25.0f), 1.75f);
  EXPECT_FLOAT_EQ(*level_percentile(std::vector<float>{-50}, 90.0f), -50.0f);
  EXPECT_FLOAT_EQ(*level_percentile(std::vector<float>{1, 2}, 250.0f), 2.0f);
  EXPECT_FALSE(level_percentile(std::vector<float>{1, 61}, 50.0f));
  EXPECT_FALSE(level_percentile(std::vector<float>{}, 50.0f));
}

TEST(LevelProfile, ValidationRules) {
  // Each variant below breaks one condition of this accepted profile. Its 12 windows pass, so the
  // minimum of 20 is not applied by this function.
  LevelClusterStats good{6, 6, -60, -20, -55, -25};
  EXPECT_TRUE(validate_level_profile(good, 1, 2));
  auto few = good;
  few.quiet_count = 5;
  EXPECT_FALSE(validate_level_profile(few, 1, 2));
  auto close = good;
  // 7.5 dB above the quiet median of -60, just under the 8 dB gap.
  close.loud_median = -52.5f;
  EXPECT_FALSE(validate_level_profile(close, 1, 2));
  auto crossed = good;
  crossed.quiet_p90 = -20;
  EXPECT_FALSE(validate_level_profile(crossed, 1, 2));
  auto narrow = good;
  // The medians stay 40 dB apart, but -48 is only 7 dB above quiet_p90 at -55.
  narrow.loud_p80 = -48;
  EXPECT_FALSE(validate_level_profile(narrow, 1, 2));
}

TEST(LevelProfile, HistogramVariantUsesWeights) {
  LevelHistogram h;
  h.bins[300 - 60] = 10;  // −60 dB
  h.bins[300 - 20] = 10;  // −20 dB
  h.total = 20;
  auto o = histogram_level_profile(h, 1000, 7);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->candidateLowDb, -60.0f);
  EXPECT_EQ(o->candidateHighDb, -20.0f);
  h.bins[300 - 20] = 9;
  h.total = 19;
  EXPECT_FALSE(histogram_level_profile(h, 1000, 7));
}

TEST(LevelCalibrationFromSamples, MediansOfUsableObservations) {
  std::vector<AudioLevelProfileObservation> none;
  EXPECT_EQ(level_calibration_from_samples(none), kDefaultLevelCalibration);
  std::vector<AudioLevelProfileObservation> other{{-60, -20, 1, 1, "another-mode"}};
  EXPECT_EQ(level_calibration_from_samples(other), kDefaultLevelCalibration);
  std::vector<AudioLevelProfileObservation> obs{
      {-60, -20, 1, 1, kLevelProcessingMode},
      {-50, -30, 1, 1, kLevelProcessingMode},
      {-40, -35, 1, 1, kLevelProcessingMode},  // gap under 8 dB: not used
      {-70, -10, 1, 1, kLevelProcessingMode},
  };
  // The third entry drops out, leaving lows -70, -60, -50 and highs -30, -20, -10; each side's
  // median is taken separately.
  EXPECT_EQ(level_calibration_from_samples(obs), (LevelCalibration{-60, -20}));
  EXPECT_FALSE(level_profile_is_valid(obs[2]));
}

}  // namespace
}  // namespace voxmerin
