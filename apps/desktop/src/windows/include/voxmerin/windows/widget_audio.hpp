#pragma once

// The widget's live level: one thread per recording ("voxmerin-widget-levels")
// turns each level reading of the capture into a numbered sample, keeps the
// newest one for the widget snapshot and delivers it to the widget page by
// the first route that works (the channel the page registered, a call of the
// page-global level function, the event "widget-audio-level"); the two
// channel commands; the pipeline start log line. And the per-microphone
// level profiles in `widget-audio-profiles.json`.
//
// The recording runtime calls, per recording:
//   LevelCalibration c = load_widget_audio_profile(store, core, microphone_key);
//   feed.log_widget_audio_pipeline_start(stream_id, microphone_key, c);
//   ... start the capture with `c` and a level reading sender ...
//   feed.start_widget_audio_level_thread(true, stream_id, std::move(receiver));
//   ... stop; with the capture's observation:
//   save_widget_audio_profile_observation(store, core, microphone_key, observation);

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/records/audio_level_profiles.hpp"
#include "voxmerin/windows/widget_window.hpp"

namespace voxmerin::windows {

// The page global call that hands one sample to the widget page (after the
// bridge installer).
std::string widget_audio_level_script(const WidgetAudioLevelSample& sample);

// The page's channel: {"registrationId": id}, 0 when refused.
struct WidgetAudioChannel {
  std::string window_label;
  std::function<bool(std::string json)> send;  // false when the channel is gone
  std::uint64_t registration_id = 0;
};

class WidgetAudioFeed : public std::enable_shared_from_this<WidgetAudioFeed> {
 public:
  WidgetAudioFeed(WindowDisplay display, std::shared_ptr<WidgetLabels> labels);

  // At the start of a recording's capture: starts the level thread for
  // `stream_id` when wanted, else drops the receiver.
  void start_widget_audio_level_thread(bool wanted, std::optional<std::uint64_t> stream_id,
                                       std::optional<Receiver<LevelReading>> readings);
  // One reading: true when the feed must stop (another stream, or a failed delivery).
  bool feed_widget_audio_level(std::uint64_t stream_id, const LevelReading& reading);
  Result<void, std::string> deliver_widget_audio_level(const WidgetAudioLevelSample& sample);
  Result<void, std::string> bridge_widget_audio_level(const WidgetAudioLevelSample& sample);

  // The info line "widget_audio_pipeline_start".
  void log_widget_audio_pipeline_start(std::optional<std::uint64_t> stream_id, std::string_view microphone_key,
                                       LevelCalibration calibration);

  // Commands register_/unregister_widget_audio_level_channel.
  std::uint64_t add_widget_audio_level_channel(std::string_view calling_label,
                                               std::function<bool(std::string json)> send);
  void remove_widget_audio_level_channel(std::string_view calling_label, std::uint64_t registration_id);
  void clear_widget_audio_stream();
  std::optional<std::uint64_t> registration_id() const;

 private:
  WindowDisplay display_;
  std::shared_ptr<WidgetLabels> labels_;
  std::mutex counter_mutex_;
  std::uint64_t next_sequence_ = 1;
  mutable std::mutex registration_mutex_;
  std::optional<WidgetAudioChannel> registration_;
  std::atomic<std::uint64_t> registration_counter_{1};
};

// ---- level profiles --------------------------------------------------------------

// The store of `widget-audio-profiles.json`: its path and the lock every
// read-modify-write holds.
class AudioLevelProfileStore {
 public:
  explicit AudioLevelProfileStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

struct ProfileStoreError {
  std::string text;
};

// The file (empty when it does not exist); a read or shape error otherwise.
Result<AudioLevelProfileFile, ProfileStoreError> read_audio_level_profile_file(const std::filesystem::path& path);
// Under the store's lock: the calibration of one microphone.
Result<LevelCalibration, ProfileStoreError> read_audio_level_calibration(AudioLevelProfileStore& store,
                                                                         std::string_view microphone_key);
// Never fails: a damaged file is reported ("widget_audio_profile_load_failed")
// and the calibration falls back to −50 / −40.
LevelCalibration load_widget_audio_profile(AudioLevelProfileStore& store, core::CoreServices& core,
                                           std::string_view microphone_key);
// Adds an observation (the newest 5 valid ones per microphone stay) and
// writes the file atomically; a damaged file is left as it is. Logs
// "widget_audio_profile_observation_saved" or reports
// "widget_audio_profile_save_failed".
Result<LevelCalibration, std::string> save_widget_audio_profile_observation(
    AudioLevelProfileStore& store, core::CoreServices& core, std::string_view microphone_key,
    const AudioLevelProfileObservation& observation);

// A dB value with five decimals ("-50.00000").
std::string format_decibels(double value);

}  // namespace voxmerin::windows
