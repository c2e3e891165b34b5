#pragma once

// The widget's payloads: what it shows (WidgetSnapshot, sent with the event
// "widget-state" and answered by "get_widget_snapshot") and one sample of its
// level bar (WidgetAudioLevelSample, event "widget-audio-level"). Both are
// written as compact JSON with their keys in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "voxmerin/json/json.hpp"
#include "voxmerin/records/frontend_results.hpp"

namespace voxmerin::core {

struct WidgetAudioLevelSample {
  std::uint64_t sequence = 0;
  std::uint64_t streamId = 0;   // the recording id the sample belongs to
  float barLevel = 0.0f;        // written as null when not finite
  bool voiceActive = false;
  std::uint64_t emittedAtMs = 0;
  bool operator==(const WidgetAudioLevelSample& o) const {
    return sequence == o.sequence && streamId == o.streamId &&
           (barLevel == o.barLevel || (barLevel != barLevel && o.barLevel != o.barLevel)) &&
           voiceActive == o.voiceActive && emittedAtMs == o.emittedAtMs;
  }
};

struct WidgetSnapshot {
  std::uint64_t revision = 0;
  WidgetStatus status = WidgetStatus::Hidden;
  std::optional<std::uint64_t> audioLevelStreamId;
  std::optional<WidgetAudioLevelSample> latestAudioLevel;
  bool operator==(const WidgetSnapshot&) const = default;
};

std::string serialize_widget_snapshot(const WidgetSnapshot& snapshot);
std::string serialize_widget_audio_level_sample(const WidgetAudioLevelSample& sample);

}  // namespace voxmerin::core

namespace voxmerin {

template <>
struct json::Record<core::WidgetAudioLevelSample> {
  using T = core::WidgetAudioLevelSample;
  static constexpr std::string_view name = "WidgetAudioLevelSample";
  static constexpr auto fields =
      std::tuple{json::required("sequence", &T::sequence), json::required("streamId", &T::streamId),
                 json::required("barLevel", &T::barLevel), json::required("voiceActive", &T::voiceActive),
                 json::required("emittedAtMs", &T::emittedAtMs)};
};

template <>
struct json::Record<core::WidgetSnapshot> {
  using T = core::WidgetSnapshot;
  static constexpr std::string_view name = "WidgetSnapshot";
  static constexpr auto fields =
      std::tuple{json::required("revision", &T::revision), json::required("status", &T::status),
                 json::required("audioLevelStreamId", &T::audioLevelStreamId),
                 json::required("latestAudioLevel", &T::latestAudioLevel)};
};

}  // namespace voxmerin
