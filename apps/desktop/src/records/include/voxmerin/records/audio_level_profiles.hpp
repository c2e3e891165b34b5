#pragma once

// `widget-audio-profiles.json`: per microphone, the levels observed during
// earlier recordings. Read from text with json::read_text, written with
// json::to_pretty (the same key order). One observation is the audio
// input's AudioLevelProfileObservation.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {

struct AudioLevelProfileFile {
  // Microphone key -> observations, keys in byte order.
  std::map<std::string, std::vector<AudioLevelProfileObservation>> microphones;
  bool operator==(const AudioLevelProfileFile&) const = default;
};

template <>
struct json::Record<AudioLevelProfileObservation> {
  using T = AudioLevelProfileObservation;
  static constexpr std::string_view name = "AudioLevelProfileObservation";
  static constexpr auto fields =
      std::tuple{json::required("candidateLowDb", &T::candidateLowDb),
                 json::required("candidateHighDb", &T::candidateHighDb), json::required("durationMs", &T::durationMs),
                 json::required("createdAt", &T::createdAt), json::required("processingMode", &T::processingMode)};
};

template <>
struct json::Record<AudioLevelProfileFile> {
  using T = AudioLevelProfileFile;
  static constexpr std::string_view name = "AudioLevelProfileFile";
  static constexpr auto fields = std::tuple{json::defaulted("microphones", &T::microphones)};
};

// The file's text: read (only whitespace may follow the root) and written
// in the pretty form.
inline Result<AudioLevelProfileFile, json::ReadError> deserialize_audio_level_profile_file(std::string_view text) {
  return json::read_text<AudioLevelProfileFile>(text);
}
inline std::string serialize_audio_level_profile_file(const AudioLevelProfileFile& f) { return *json::to_pretty(f); }

}  // namespace voxmerin
