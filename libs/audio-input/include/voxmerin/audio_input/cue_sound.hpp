#pragma once

// The start and stop cues: two overlapping 150 ms tones, synthesised and
// played on the default output device.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/audio.hpp"

namespace voxmerin {

enum class CueSound : std::uint8_t { Start = 0, Stop = 1 };

class CueSoundPlayer {
 public:
  virtual ~CueSoundPlayer() = default;
  // Blocks for the whole play; the error is a text.
  virtual Result<void, std::string> play_cue_sound(CueSound cue) = 0;
};

struct CueTone {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t attack = 0;
  float frequency = 0.0f;
};

struct CueVoice {
  CueTone first;
  CueTone second;
  std::uint64_t sample_index = 0;
  std::uint64_t frame_width = 1;
  float sample_rate = 0.0f;
};

CueVoice make_cue_voice(CueSound cue, std::uint32_t sample_rate, std::uint16_t channels);
float next_cue_sound_sample(CueVoice& voice);
// Writes x as sample `index` of the buffer, converted to the buffer's format.
void write_cue_sample(platform::AudioOutputBuffer& buffer, std::size_t index, float x);
// Fills a device buffer: one synthesised sample per frame, in every channel.
void write_cue_frames(CueVoice& voice, platform::AudioOutputBuffer& buffer);

// The first stream error of one play, shared with the stream's error callback.
struct PlaybackErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Keeps the text only when the slot is still empty: the first error wins.
void store_first_playback_stream_error(PlaybackErrorSlot& slot, std::string text);
// The output stream's error callback.
void on_playback_stream_error(PlaybackErrorSlot& slot, const platform::AudioFailure& failure);

// Plays one cue for `play_time`, and longer when the device has not yet
// asked for all of it (a busy sound server asks late): closing the stream
// earlier would cut the cue short or silence it. `render_limit` (from the
// stream's start) bounds that wait.
class OutputDeviceCueSoundPlayer final : public CueSoundPlayer {
 public:
  explicit OutputDeviceCueSoundPlayer(std::shared_ptr<platform::AudioHost> host,
                                      std::chrono::milliseconds play_time = std::chrono::milliseconds(300),
                                      std::chrono::milliseconds render_limit = std::chrono::seconds(3));
  Result<void, std::string> play_cue_sound(CueSound cue) override;

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::chrono::milliseconds play_time_;
  std::chrono::milliseconds render_limit_;
};

}  // namespace voxmerin
