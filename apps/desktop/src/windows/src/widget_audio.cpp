/*
 * Carries microphone level readings to the widget window and keeps the stored observations from
 * which a microphone's level calibration is computed. A background thread receives readings for
 * one stream, numbers and stamps each as a sample, stores it on the host, then tries a registered
 * channel, a script call into the window and finally a shell event. The registration and the
 * sequence counter have separate mutexes, since registration calls and the level thread may
 * overlap. The profile functions are independent of that path and do their file work under the
 * store's mutex.
 */
#include "voxmerin/windows/widget_audio.hpp"

#include <fmt/format.h>

#include <limits>

#include "voxmerin/common/atomic_file.hpp"
#include "voxmerin/common/file_read.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/windows/widget_runtime.hpp"
#include "windows_internal.hpp"

namespace voxmerin::windows {

// Fixes the precision at five decimals, so -42.5 is logged as "-42.50000".
std::string format_decibels(double value) { return fmt::format("{:.5f}", value); }

// The bridge script comes first in the same evaluation, so the call that follows does not depend
// on an earlier injection. Arguments are positional: sequence, stream id, bar level, voice flag,
// timestamp; the receiving function must take them in that order.
std::string widget_audio_level_script(const WidgetAudioLevelSample& sample) {
  json::Writer bar;
  bar.f32_value(sample.barLevel);
  return widget_audio_bridge_script() + "window[" + js_string_literal(kWidgetAudioLevelGlobal) + "](" +
         std::to_string(sample.sequence) + "," + std::to_string(sample.streamId) + "," + bar.buffer() + "," +
         (sample.voiceActive ? "true" : "false") + "," + std::to_string(sample.emittedAtMs) + ");";
}

WidgetAudioFeed::WidgetAudioFeed(WindowDisplay display, std::shared_ptr<WidgetLabels> labels)
    : display_(std::move(display)), labels_(std::move(labels)) {}

// Needs a stream id and a receiver as well as the wanted flag; otherwise it returns without
// starting anything. The feed must already be owned by a shared_ptr, because shared_from_this is
// what keeps it alive while the thread runs.
void WidgetAudioFeed::start_widget_audio_level_thread(bool wanted, std::optional<std::uint64_t> stream_id,
                                                      std::optional<Receiver<LevelReading>> readings) {
  if (!wanted || !stream_id || !readings) return;
  // Sharing the receiver keeps the lambda copyable even if Receiver can only be moved.
  auto receiver = std::make_shared<Receiver<LevelReading>>(std::move(*readings));
  auto self = shared_from_this();
  auto spawned = display_.timers().spawn("voxmerin-widget-levels", [self, receiver, id = *stream_id] {
    // Ends when the receiver yields no more readings or when the feed asks to stop.
    while (auto reading = receiver->receive()) {
      if (self->feed_widget_audio_level(id, *reading)) break;
    }
  });
  if (!spawned) {
    (void)display_.core().report_failure("widget_audio_level_thread_failed", spawned.error());
  }
}

// Returns true to tell the thread loop to stop, false to carry on. It stops when the stream is no
// longer the active one, or when a sample could not be delivered by any route.
bool WidgetAudioFeed::feed_widget_audio_level(std::uint64_t stream_id, const LevelReading& reading) {
  WindowsHost& host = display_.host();
  const std::optional<std::uint64_t> active = host.active_audio_level_stream_id();
  // Checked per reading, so a thread left over from an earlier stream quits at its next reading
  // instead of mixing its levels into the new stream.
  if (!active || *active != stream_id) return true;
  WidgetAudioLevelSample sample;
  sample.emittedAtMs = unix_millis(std::chrono::system_clock::now());
  {
    std::lock_guard lock(counter_mutex_);
    sample.sequence = next_sequence_;
    // Sticks at the maximum instead of wrapping to 0, so the numbers never go backwards.
    if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++next_sequence_;
  }
  sample.streamId = stream_id;
  sample.barLevel = reading.level;
  sample.voiceActive = reading.voice_active;
  // Stored before delivery, so the host holds the newest sample even when sending it fails.
  host.store_latest_audio_level(sample);
  if (host.widget_audio_debug()) {
    display_.core().log(
        AppLogLevel::info, "widget_audio_level_sample",
        fmt::format("stream_id={}; sequence={}; bar_level={:.5f}; voice_active={}; emitted_at_ms={}", stream_id,
                    sample.sequence, sample.barLevel, sample.voiceActive ? "true" : "false", sample.emittedAtMs));
  }
  auto delivered = deliver_widget_audio_level(sample);
  if (delivered) return false;
  (void)display_.core().report_failure("widget_audio_level_update_failed", delivered.error());
  return true;
}

// Tries the routes in order and returns at the first success. A failed channel is reported and
// then bypassed, so the caller sees an error only when the final event route fails too.
Result<void, std::string> WidgetAudioFeed::deliver_widget_audio_level(const WidgetAudioLevelSample& sample) {
  std::optional<WidgetAudioChannel> channel;
  {
    std::lock_guard lock(registration_mutex_);
    // Works on a copy so that the send callback runs without the mutex held; a slow callback, or
    // one that registers or removes a channel, then cannot block on this lock.
    channel = registration_;
  }
  const std::optional<std::string> live = labels_->live_label();
  // A channel registered by another window, or while no window is live, is passed over but stays
  // registered.
  if (channel && live && channel->window_label == *live) {
    auto json = json::to_compact(sample);
    std::string failure;
    if (!json) {
      failure = json.error().message;
    } else if (!channel->send(std::move(*json))) {
      failure = "the widget audio level channel is closed";
    }
    if (failure.empty()) return Ok{};
    {
      std::lock_guard lock(registration_mutex_);
      // The id is compared again because a new channel may have been registered during the send;
      // only the one that failed is dropped.
      if (registration_ && registration_->registration_id == channel->registration_id) registration_.reset();
    }
    (void)display_.core().report_failure("widget_audio_level_channel_failed", failure);
  }
  // A bridge error is discarded here, since the event below is still to be tried.
  if (bridge_widget_audio_level(sample)) return Ok{};
  // Serialized afresh, because the channel branch may have moved its own string away.
  auto json = json::to_compact(sample);
  if (!json) return Err("failed to emit widget audio level: " + json.error().message);
  auto emitted = display_.shell().emit(frontend_contract::events::widget_audio_level, std::move(*json));
  if (!emitted) return Err("failed to emit widget audio level: " + emitted.error());
  return Ok{};
}

Result<void, std::string> WidgetAudioFeed::bridge_widget_audio_level(const WidgetAudioLevelSample& sample) {
  const std::optional<std::string> label = labels_->live_label();
  if (!label || !display_.shell().exists(*label)) return Err(std::string("widget window is unavailable"));
  auto evaluated = display_.shell().evaluate_script(*label, widget_audio_level_script(sample));
  if (!evaluated) return Err("failed to bridge widget audio level: " + evaluated.error());
  return Ok{};
}

void WidgetAudioFeed::log_widget_audio_pipeline_start(std::optional<std::uint64_t> stream_id,
                                                      std::string_view microphone_key, LevelCalibration calibration) {
  display_.core().log(
      AppLogLevel::info, "widget_audio_pipeline_start",
      fmt::format("debug_flag=VOXMERIN_WIDGET_AUDIO_DEBUG; debug_enabled={}; stream_id={}; microphone_id={}; "
                  "processing_mode={}; profile_low_db={}; profile_high_db={}; high_pass_hz=150.0; "
                  "filter_q={:.6f}; low_pass=false",
                  display_.host().widget_audio_debug() ? "true" : "false",
                  stream_id ? std::to_string(*stream_id) : std::string("none"), microphone_key, kLevelProcessingMode,
                  format_decibels(calibration.floor), format_decibels(calibration.ceiling), 0.70710677f));
}

// Returns the id needed for removal, or 0 when the caller is refused. A new registration replaces
// the previous one, so at most one channel exists at a time.
std::uint64_t WidgetAudioFeed::add_widget_audio_level_channel(std::string_view calling_label,
                                                              std::function<bool(std::string json)> send) {
  const std::optional<std::string> live = labels_->live_label();
  // The window under construction may register only while no window is live; once there is a live
  // label, only that one is accepted.
  const std::optional<std::string> allowed = live ? live : labels_->under_construction_label();
  if (!allowed || calling_label != *allowed) return 0;
  // Declared outside the locked block so that the replaced callback is destroyed after the mutex
  // is released.
  std::optional<WidgetAudioChannel> dropped;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registration_mutex_);
    id = registration_counter_.fetch_add(1);
    dropped = std::exchange(registration_, WidgetAudioChannel{std::string(calling_label), std::move(send), id});
  }
  return id;
}

// Both label and id must match, so a late removal from a replaced registration leaves its
// successor in place.
void WidgetAudioFeed::remove_widget_audio_level_channel(std::string_view calling_label, std::uint64_t registration_id) {
  // Declared before the lock guard, hence destroyed after it: the callback's destructor runs with
  // the mutex free.
  std::optional<WidgetAudioChannel> dropped;
  std::lock_guard lock(registration_mutex_);
  if (registration_ && registration_->window_label == calling_label &&
      registration_->registration_id == registration_id) {
    dropped = std::exchange(registration_, std::nullopt);
  }
}

void WidgetAudioFeed::clear_widget_audio_stream() {
  std::optional<WidgetAudioChannel> dropped;
  std::lock_guard lock(registration_mutex_);
  dropped = std::exchange(registration_, std::nullopt);
}

std::optional<std::uint64_t> WidgetAudioFeed::registration_id() const {
  std::lock_guard lock(registration_mutex_);
  if (!registration_) return std::nullopt;
  return registration_->registration_id;
}

// ---- level profiles ---------------------------------------------------------------------------

Result<AudioLevelProfileFile, ProfileStoreError> read_audio_level_profile_file(const std::filesystem::path& path) {
  // Takes no lock itself; the callers below hold store.mutex() around it.
  auto text = read_file_bytes(path);
  if (!text) return Err(ProfileStoreError{text.error().display()});
  // A successful read that holds no contents counts as an empty profile, not an error.
  if (!*text) return AudioLevelProfileFile{};
  auto file = deserialize_audio_level_profile_file(**text);
  if (!file) return Err(ProfileStoreError{std::move(file).error().message});
  return std::move(*file);
}

namespace {

LevelCalibration calibration_of(const std::vector<AudioLevelProfileObservation>& list) {
  return level_calibration_from_samples(list);
}

}  // namespace

Result<LevelCalibration, ProfileStoreError> read_audio_level_calibration(AudioLevelProfileStore& store,
                                                                         std::string_view microphone_key) {
  std::lock_guard lock(store.mutex());
  VOXMERIN_WINDOWS_TRY_ASSIGN(file, read_audio_level_profile_file(store.path()));
  auto it = file.microphones.find(std::string(microphone_key));
  // An unknown microphone gets the calibration computed from an empty list, the same function as
  // for stored ones.
  if (it == file.microphones.end()) return calibration_of({});
  return calibration_of(it->second);
}

// Cannot fail for the caller: a read error is reported and the default calibration is used
// instead.
LevelCalibration load_widget_audio_profile(AudioLevelProfileStore& store, core::CoreServices& core,
                                           std::string_view microphone_key) {
  auto calibration = read_audio_level_calibration(store, microphone_key);
  if (calibration) return *calibration;
  (void)core.report_failure("widget_audio_profile_load_failed", calibration.error().text);
  return kDefaultLevelCalibration;
}

// Appends one observation, prunes the list, recalculates and rewrites the file. The mutex covers
// the whole read-modify-write, so two saves through the same store cannot lose each other's entry.
Result<LevelCalibration, std::string> save_widget_audio_profile_observation(
    AudioLevelProfileStore& store, core::CoreServices& core, std::string_view microphone_key,
    const AudioLevelProfileObservation& observation) {
  std::optional<ProfileStoreError> failure;
  LevelCalibration updated;
  {
    std::lock_guard lock(store.mutex());
    auto file = read_audio_level_profile_file(store.path());
    // A failed read skips the write, so a file that could not be parsed is not overwritten.
    if (!file) {
      failure = std::move(file).error();
    } else {
      auto& list = file->microphones[std::string(microphone_key)];
      list.push_back(observation);
      // Runs after the push, so the new observation is filtered by the same test and may itself be
      // dropped.
      std::erase_if(list, [](const AudioLevelProfileObservation& o) {
        return o.processingMode != kLevelProcessingMode || !level_profile_is_valid(o);
      });
      // Keeps the newest five, as entries are appended at the end: with seven, the first two go.
      if (list.size() > 5) list.erase(list.begin(), list.end() - 5);
      // Must come before the erase below, which destroys the vector that list refers to.
      updated = calibration_of(list);
      if (list.empty()) file->microphones.erase(std::string(microphone_key));
      auto written = write_file_atomically(store.path(), serialize_audio_level_profile_file(*file));
      if (!written) failure = ProfileStoreError{written.error().message};
    }
  }
  // Reporting and logging happen after the store's mutex is released. A failed write also lands
  // here, so the new calibration is returned only once it has been saved.
  if (failure) {
    (void)core.report_failure("widget_audio_profile_save_failed", failure->text);
    return Err(failure->text);
  }
  core.log(AppLogLevel::info, "widget_audio_profile_observation_saved",
           fmt::format("microphone_id={}; processing_mode={}; candidate_low_db={}; candidate_high_db={}; "
                       "duration_ms={}; updated_low_db={}; updated_high_db={}",
                       microphone_key, observation.processingMode, format_decibels(observation.candidateLowDb),
                       format_decibels(observation.candidateHighDb), observation.durationMs,
                       format_decibels(updated.floor), format_decibels(updated.ceiling)));
  return updated;
}

}  // namespace voxmerin::windows
