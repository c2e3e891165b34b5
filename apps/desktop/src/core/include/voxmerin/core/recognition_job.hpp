#pragma once

// One finished dictation recording on its way from the recording runtime to
// the dictation processing worker: the audio (in memory, or in a live spill
// file whose folder goes when the audio is released), the clock stamps of
// its start and stop, and the settings the stop read. The job is moved into
// the worker's queue together with its job number.

#include <cstdint>
#include <string>

#include "voxmerin/audio_input/spill.hpp"
#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin::core {

// One instant in three forms: local "YYYY-MM-DD HH:MM:SS", the same with
// "HH-MM-SS" (usable in file and folder names), and Unix milliseconds.
struct RecordingClockStamp {
  std::string display_time;
  std::string file_time;
  std::uint64_t unix_ms = 0;
  bool operator==(const RecordingClockStamp&) const = default;
};

struct RecognitionJob {
  RecordedAudio audio;
  RecordingClockStamp stopped_clock;
  RecordingClockStamp started_clock;
  std::string microphone_id;
  // From the capture's start to the moment the stop began.
  std::uint64_t recording_duration_ms = 0;
  std::uint64_t recording_id = 0;
  HotkeyMode hotkey_mode = HotkeyMode::Hold;  // read when the stop began
  bool archive_enabled = false;               // recognitionArchiveEnabled, read when the stop began
};

}  // namespace voxmerin::core
