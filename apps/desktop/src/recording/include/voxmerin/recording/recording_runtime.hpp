#pragma once

// The recording runtime of the desktop program: what answers the hotkey's,
// the tray's and the system's requests to record. A start is decided at once
// on the main thread (the dictation record) and carried out on the
// blocking pool: the microphone is leased from the prepared-microphone slot
// (kept open between recordings when keepMicHot is on), the capture started
// and the phase settled. A stop runs on a thread of its own
// ("voxmerin-recording-stop"), checks the audio and hands a RecognitionJob to
// the processing worker. A failure watch per recording turns a capture
// failure (unplugged microphone, stream error) into a stop request; the start
// and stop cues play on threads of their own.
//
//   RecordingRuntimeDeps deps;
//   deps.core = core; deps.host = host;      // the program's host, or a test double
//   auto runtime = make_recording_runtime(std::move(deps));
//   runtime->request_start({std::nullopt, "tray"});

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/audio_input/cue_sound.hpp"
#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/common/channel.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/hotkey_runtime/hotkey_runtime.hpp"
#include "voxmerin/platform/audio.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/recording/prepared_microphone.hpp"
#include "voxmerin/recording/quick_add_replacement.hpp"
#include "voxmerin/recording/recording_host.hpp"
#include "voxmerin/recording/repeat_last_dictation.hpp"

namespace voxmerin::recording {

struct RecordingRuntimeDeps {
  std::shared_ptr<core::CoreServices> core;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<platform::AudioHost> audio_host;
  std::shared_ptr<CueSoundPlayer> cue_player;  // null: cues are skipped
  // The monotonic clock of the update prompt's throttle (null: steady_clock).
  std::function<MonotonicTime()> clock;
  // The quick add of a replacement behind its hotkey (null: the hotkey does nothing).
  std::shared_ptr<QuickAddReplacement> quick_add;
  // The repeat of the last dictation behind its hotkey (null: the hotkey does nothing).
  std::shared_ptr<RepeatLastDictation> repeat;
};

class DesktopRecordingRuntime : public core::RecordingRuntime {
 public:
  // The concrete slot (also reachable through the seam's prepared_microphone()).
  virtual std::shared_ptr<PreparedMicrophoneSlot> slot() = 0;
  // Waits until no thread of the runtime (start task, stop worker, prime,
  // cue) runs, at most until `deadline`; true when they all ended. Tests.
  virtual bool wait_idle(MonotonicTime deadline) = 0;
};

std::shared_ptr<DesktopRecordingRuntime> make_recording_runtime(RecordingRuntimeDeps deps);

// The required-update prompt is offered at most once every 30 s: true when
// no prompt was claimed yet or 30 whole seconds have passed since the last.
class RequiredUpdatePromptThrottle {
 public:
  bool claim(MonotonicTime now);

 private:
  std::mutex mutex_;
  std::optional<MonotonicTime> last_;
};

// ---- small services --------------------------------------------------------------------

// Local "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH-MM-SS" and Unix milliseconds of now.
core::RecordingClockStamp capture_recording_clock();
// The stamp of a given instant (local time).
core::RecordingClockStamp recording_clock_stamp(std::chrono::system_clock::time_point at);

// The decimal number, or "none".
std::string format_optional_count(std::optional<std::uint64_t> value);

// Mono 16 kHz samples of an in-memory recording.
Result<std::vector<float>, std::string> convert_recorded_audio_to_16k_mono(InMemoryAudio audio);

}  // namespace voxmerin::recording
