/*
 * Turns widget snapshots and audio level samples into compact JSON text, dereferencing the
 * serializer's result directly.
 */
#include "voxmerin/core/widget_records.hpp"

namespace voxmerin::core {

std::string serialize_widget_snapshot(const WidgetSnapshot& snapshot) { return *json::to_compact(snapshot); }

std::string serialize_widget_audio_level_sample(const WidgetAudioLevelSample& sample) {
  return *json::to_compact(sample);
}

}  // namespace voxmerin::core
